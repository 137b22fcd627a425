// The flash parts a simulated card can carry: two 16-bit devices of one part
// side by side on a 32-bit bus. A card's flash window holds 1 MB, so only
// the parts of at most 512 KB per device fit a card (FitsCardWindow); the
// larger ones serve flash models that tests place in windows of their own.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace varix::sim {

enum class FlashCommandSet { Amd, Intel };
enum class BootSectors { None, Top, Bottom };

// How the boot end of a part with boot sectors is divided, in device
// bytes: Standard is 16 K, 8 K, 8 K and the rest of one full sector;
// Eight8K is eight sectors of 8 K (the full sector being 64 K).
enum class BootLayout { Standard, Eight8K };

// Where a part reports a sector's protection: in its identifier mode at
// word 2 of the sector (bit 0), or, on the parts with block status
// registers, in the register of the block (bit 6 clear).
enum class ProtectionReport { Autoselect, StatusRegisters };

struct FlashPart {
  const char* name;
  uint8_t maker;   // autoselect maker id
  uint8_t device;  // autoselect device id
  uint8_t xid;     // extra id, word 3 in identifier mode
  BootSectors boot;
  BootLayout layout;
  uint32_t device_size;  // bytes of one device
  uint32_t sector_size;  // bytes of one full device sector
  FlashCommandSet commands;
  ProtectionReport protection;
};

// A card's flash window holds both devices: 1 MB.
inline constexpr uint32_t kCardFlashWindow = 1024 * 1024;

constexpr bool FitsCardWindow(const FlashPart& part) {
  return 2 * uint64_t{part.device_size} <= kCardFlashWindow;
}

std::span<const FlashPart> FlashParts();
// Index of the part named `name` in FlashParts().
std::optional<uint32_t> FindFlashPart(std::string_view name);
inline constexpr std::string_view kDefaultFlashPart = "29LV400B";

}  // namespace varix::sim

// The flash parts a simulated GT-64115 card can carry: two 16-bit devices of
// one part side by side behind the card's 1 MB flash window, so only parts
// of at most 512 KB per device are listed.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace varix::sim {

enum class FlashCommandSet { Amd, Intel };
enum class BootSectors { None, Top, Bottom };

struct FlashPart {
  const char* name;
  uint8_t maker;   // autoselect maker id
  uint8_t device;  // autoselect device id
  BootSectors boot;
  uint32_t device_size;  // bytes of one device
  uint32_t sector_size;  // bytes of one full device sector
  FlashCommandSet commands;
};

std::span<const FlashPart> FlashParts();
// Index of the part named `name` in FlashParts().
std::optional<uint32_t> FindFlashPart(std::string_view name);
inline constexpr std::string_view kDefaultFlashPart = "29LV400B";

}  // namespace varix::sim

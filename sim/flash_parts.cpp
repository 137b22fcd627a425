#include "sim/flash_parts.h"

namespace varix::sim {

namespace {

constexpr uint32_t K = 1024;

constexpr FlashPart kParts[] = {
    {"29LV400B", 0x01, 0xBA, BootSectors::Bottom, 512 * K, 64 * K, FlashCommandSet::Amd},
    {"29F400T", 0x01, 0x23, BootSectors::Top, 512 * K, 64 * K, FlashCommandSet::Amd},
    {"29F400B", 0x01, 0xAB, BootSectors::Bottom, 512 * K, 64 * K, FlashCommandSet::Amd},
    {"29F200T", 0x01, 0x57, BootSectors::Top, 256 * K, 64 * K, FlashCommandSet::Amd},
    {"29F200B", 0x01, 0x51, BootSectors::Bottom, 256 * K, 64 * K, FlashCommandSet::Amd},
    {"28F400T", 0x89, 0x70, BootSectors::Top, 512 * K, 128 * K, FlashCommandSet::Intel},
    {"28F400B", 0x89, 0x71, BootSectors::Bottom, 512 * K, 128 * K, FlashCommandSet::Intel},
};

}  // namespace

std::span<const FlashPart> FlashParts() { return kParts; }

std::optional<uint32_t> FindFlashPart(std::string_view name) {
  for (uint32_t i = 0; i < std::size(kParts); ++i) {
    if (name == kParts[i].name) return i;
  }
  return std::nullopt;
}

}  // namespace varix::sim

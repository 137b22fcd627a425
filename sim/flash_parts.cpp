/*
 * Holds the fixed table of flash parts and two ways into it: the whole table as a span, and a
 * search by name that yields a row's index. The index is only a position in the table, so it
 * follows the order of the rows.
 */
#include "sim/flash_parts.h"

namespace varix::sim {

namespace {

constexpr uint32_t K = 1024;
constexpr uint32_t M = 1024 * K;

using enum BootSectors;
using enum BootLayout;
using enum FlashCommandSet;
using enum ProtectionReport;

// Rows are filled by position, in the field order of FlashPart. Sizes are for one device: 512 K
// makes 2 * 512 K = 1 MB on the bus, which just fills the card window. 29LV650 and 29LV651 share
// maker and device ids and differ only in the extra id.
constexpr FlashPart kParts[] = {
    // The parts that fit a card.
    {"29LV400B", 0x01, 0xBA, 0x00, Bottom, Standard, 512 * K, 64 * K, Amd, Autoselect},
    {"29F400T", 0x01, 0x23, 0x00, Top, Standard, 512 * K, 64 * K, Amd, Autoselect},
    {"29F400B", 0x01, 0xAB, 0x00, Bottom, Standard, 512 * K, 64 * K, Amd, Autoselect},
    {"29F200T", 0x01, 0x57, 0x00, Top, Standard, 256 * K, 64 * K, Amd, Autoselect},
    {"29F200B", 0x01, 0x51, 0x00, Bottom, Standard, 256 * K, 64 * K, Amd, Autoselect},
    {"28F400T", 0x89, 0x70, 0x00, Top, Standard, 512 * K, 128 * K, Intel, Autoselect},
    {"28F400B", 0x89, 0x71, 0x00, Bottom, Standard, 512 * K, 128 * K, Intel, Autoselect},
    // Larger parts.
    {"29LV160T", 0x01, 0xC4, 0x00, Top, Standard, 2 * M, 64 * K, Amd, Autoselect},
    {"29LV160B", 0x01, 0x49, 0x00, Bottom, Standard, 2 * M, 64 * K, Amd, Autoselect},
    {"29LV650", 0x01, 0xD7, 0x10, None, Standard, 8 * M, 64 * K, Amd, Autoselect},
    {"29LV651", 0x01, 0xD7, 0x00, None, Standard, 8 * M, 64 * K, Amd, Autoselect},
    {"29DL161B", 0x01, 0x39, 0x00, Bottom, Eight8K, 2 * M, 64 * K, Amd, Autoselect},
    {"28F016SA", 0x89, 0xA0, 0x00, None, Standard, 2 * M, 64 * K, Intel, Autoselect},
    {"28F016SU", 0xB0, 0x88, 0x00, None, Standard, 2 * M, 64 * K, Intel, StatusRegisters},
    {"28F160T", 0xB0, 0x48, 0x00, Top, Eight8K, 2 * M, 64 * K, Intel, Autoselect},
};

}  // namespace

// The table has static storage, so the span stays valid throughout the program.
std::span<const FlashPart> FlashParts() { return kParts; }

// The match is exact, including case; an unknown name gives an empty optional.
std::optional<uint32_t> FindFlashPart(std::string_view name) {
  for (uint32_t i = 0; i < std::size(kParts); ++i) {
    if (name == kParts[i].name) return i;
  }
  return std::nullopt;
}

}  // namespace varix::sim

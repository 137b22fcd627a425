#include "sim/devices.h"

#include <algorithm>

namespace varix::sim {

uint32_t WordDevice::read(uint64_t offset, unsigned width) {
  // A 2-byte access at offset 6 reads the word at 4 and shifts by 16 to take its upper half.
  const unsigned shift = 8 * (offset & 3);
  return (read_word(offset & ~uint64_t{3}) >> shift) & WidthMask(width);
}

void WordDevice::write(uint64_t offset, unsigned width, uint32_t value) {
  const unsigned shift = 8 * (offset & 3);
  write_word(offset & ~uint64_t{3}, value << shift, WidthMask(width) << shift);
}

uint32_t ByteDevice::read(uint64_t offset, unsigned width) {
  uint32_t value = 0;
  for (unsigned i = 0; i < width; ++i) value |= uint32_t{read_byte(offset + i)} << (8 * i);
  return value;
}

void ByteDevice::write(uint64_t offset, unsigned width, uint32_t value) {
  // Bytes go out lowest address first.
  for (unsigned i = 0; i < width; ++i) write_byte(offset + i, static_cast<uint8_t>(value >> (8 * i)));
}

uint32_t Fill::read(uint64_t, unsigned width) { return pattern_ & WidthMask(width); }

Fill& Fill::Zeros() {
  static Fill zeros(0);
  return zeros;
}

Fill& Fill::Ones() {
  static Fill ones(0xFFFFFFFF);
  return ones;
}

Decoder::Decoder(std::initializer_list<Entry> entries, mmio::Device& other)
    : entries_(entries), other_(other) {
  std::sort(entries_.begin(), entries_.end(),
            [](const Entry& a, const Entry& b) { return a.offset < b.offset; });
}

mmio::Device& Decoder::route(uint64_t* offset) {
  // The last entry that starts at or below the offset is the only one that
  // can hold it.
  auto after = std::upper_bound(entries_.begin(), entries_.end(), *offset,
                                [](uint64_t at, const Entry& entry) { return at < entry.offset; });
  if (after == entries_.begin()) return other_;
  const Entry& entry = *--after;
  if (*offset - entry.offset >= entry.size) return other_;
  *offset -= entry.offset;
  return *entry.device;
}

uint32_t Decoder::read(uint64_t offset, unsigned width) {
  mmio::Device& device = route(&offset);
  return device.read(offset, width);
}

void Decoder::write(uint64_t offset, unsigned width, uint32_t value) {
  mmio::Device& device = route(&offset);
  device.write(offset, width, value);
}

}  // namespace varix::sim

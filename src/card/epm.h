// Access to EPMCHIP (layout in hw/registers.h). The block is a device
// window, so it is reached only through the mmio accessors, one byte at a
// time, and every change is a read-modify-write of the register's first
// byte.
#pragma once

#include <cstdint>

#include "hw/registers.h"
#include "platform/mmio.h"

namespace epm {

inline volatile uint8_t* RegisterByte(void* block, Field field) {
  return static_cast<volatile uint8_t*>(block) + field.offset;
}

// The field's value, shifted down to bit 0.
inline uint8_t Read(void* block, Field field) {
  const uint8_t byte = mmio_read8(RegisterByte(block, field));
  return static_cast<uint8_t>((byte & field.mask) >> __builtin_ctz(field.mask));
}

// Sets or clears every bit of the field, leaving the other bits of the byte.
inline void Write(void* block, Field field, bool on) {
  volatile uint8_t* reg = RegisterByte(block, field);
  const uint8_t byte = mmio_read8(reg);
  mmio_write8(reg, static_cast<uint8_t>(on ? (byte | field.mask) : (byte & ~field.mask)));
}

}  // namespace epm

// EPMCHIP, the GT-64115 board's own register block (logical device 13):
// seven 8-byte registers of which the library uses the low bits of the first
// byte. The block is a device window, so it is reached only through the mmio
// accessors, one byte at a time, and every change is a read-modify-write of
// the register's first byte.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/mmio.h"

struct REG64 {
  uint32_t val : 4;
  uint32_t n1 : 28;
  uint32_t n2;
};
static_assert(sizeof(REG64) == 8);

struct EPMCHIP {
  REG64 r0;  // SO bit 0, SK bit 1
  REG64 r1;  // nConfig0 bit 0, nConfig1 bit 1
  REG64 r2;  // nStatus0 bit 0, nStatus1 bit 1, ConfDone bit 2
  REG64 r3;  // NMI bit 0
  REG64 r4;  // DebugLed bit 0
  REG64 r5;  // BoardType bits 0 to 3
  REG64 r6;  // WStart bit 0, WDRel bits 1 and 2
};
static_assert(sizeof(EPMCHIP) == 56);
static_assert(offsetof(EPMCHIP, r0) == 0);
static_assert(offsetof(EPMCHIP, r1) == 8);
static_assert(offsetof(EPMCHIP, r2) == 16);
static_assert(offsetof(EPMCHIP, r3) == 24);
static_assert(offsetof(EPMCHIP, r4) == 32);
static_assert(offsetof(EPMCHIP, r5) == 40);
static_assert(offsetof(EPMCHIP, r6) == 48);

namespace epm {

// A named field: the byte offset of its register and its bits in the
// register's first byte.
struct Field {
  size_t offset;
  uint8_t mask;
};

inline constexpr Field SO{offsetof(EPMCHIP, r0), 0x01};
inline constexpr Field SK{offsetof(EPMCHIP, r0), 0x02};
inline constexpr Field nConfig0{offsetof(EPMCHIP, r1), 0x01};
inline constexpr Field nConfig1{offsetof(EPMCHIP, r1), 0x02};
inline constexpr Field nStatus0{offsetof(EPMCHIP, r2), 0x01};
inline constexpr Field nStatus1{offsetof(EPMCHIP, r2), 0x02};
inline constexpr Field ConfDone{offsetof(EPMCHIP, r2), 0x04};
inline constexpr Field NMI{offsetof(EPMCHIP, r3), 0x01};
inline constexpr Field DebugLed{offsetof(EPMCHIP, r4), 0x01};
inline constexpr Field BoardType{offsetof(EPMCHIP, r5), 0x0F};
inline constexpr Field WStart{offsetof(EPMCHIP, r6), 0x01};
inline constexpr Field WDRel{offsetof(EPMCHIP, r6), 0x06};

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

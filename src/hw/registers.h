// The card's register map, as the library and the simulated card both see
// it: the GT-64115 bridge block (logical device 9), the board's EPMCHIP
// (logical device 13), the TX49 controller block (logical device 1), the
// TX49 board ports (logical device 3) and the configuration register 0x40;
// the timer clocks; the doorbell values; and where a card keeps its mailbox
// in the shared RAM window. Plain definitions only, so that the simulator's
// models and firmware can include it as well.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace gt64115 {
inline constexpr uint32_t kScs2DecodeLow = 0x410;
inline constexpr uint32_t kScs2DecodeHigh = 0x414;
inline constexpr uint32_t kBootCsDecodeLow = 0x440;
inline constexpr uint32_t kBootCsDecodeHigh = 0x444;
inline constexpr uint32_t kBootDeviceParams = 0x46C;
inline constexpr uint32_t kFlashEpromSwitchMask = 0x300000;  // bits 20 and 21 of 0x46C
inline constexpr uint32_t kTimer = 0x854;                    // 24-bit down-counter
inline constexpr uint32_t kTimerMask = 0xFFFFFF;
inline constexpr uint32_t kAfterMap0 = 0xC00;
inline constexpr uint32_t kAfterMap1 = 0xC04;
inline constexpr uint32_t kBankSize0 = 0xC08;  // + 4 * group, groups 0 to 3
inline constexpr uint32_t kInterruptCause = 0xC18;
inline constexpr uint32_t kInterruptMask = 0xC24;
inline constexpr uint32_t kCardInterrupt = 0x400000;       // bit 22 of cause and mask
inline constexpr uint32_t kClearCardInterrupt = 0xFFBFFFFF;  // written to the cause register
inline constexpr uint32_t kWindowRefusal = 0xC3C;  // bit (8 - LogDevNdx) mod 32 refuses a window
inline constexpr uint32_t kAfterMap2 = 0xC48;
inline constexpr uint32_t kAfterMap3 = 0xC4C;
inline constexpr uint32_t kAfterMap4 = 0xC50;
inline constexpr uint32_t kAfterMap5 = 0xC54;
// Timer ticks per second unless the card announces another clock.
inline constexpr int kDefaultClock = 70000000;

inline constexpr uint32_t kMailboxOffset = 0x20000;
}  // namespace gt64115

namespace tx49 {
inline constexpr uint32_t kTimer = 0xFF0F0;  // 23-bit up-counter
inline constexpr uint32_t kTimerMask = 0x7FFFFF;
inline constexpr uint32_t kDoorbell = 0xFF514;  // doorbell and interrupt status
inline constexpr uint32_t kInterruptEnable = 0xFF524;  // 16-bit
inline constexpr uint32_t kCardInterrupt = 4;  // bit 2 of status and enable
inline constexpr int kDefaultClock = 33333333;

// Board ports, offsets from the first port of logical device 3.
inline constexpr uint32_t kResetStrobe0 = 0;
inline constexpr uint32_t kResetStrobe2 = 2;
inline constexpr uint32_t kBankRegister = 8;

inline constexpr uint8_t kConfigReg40 = 0x40;

// The bank register latched at the card's last processor reset places the
// mailbox: 2 at the start of RAM, 0 at 0xC0000; any other value, nowhere.
inline constexpr uint32_t kMailboxOffsetBank2 = 0;
inline constexpr uint32_t kMailboxOffsetBank0 = 0xC0000;

constexpr std::optional<uint32_t> MailboxOffset(uint32_t bank) {
  if (bank == 2) return kMailboxOffsetBank2;
  if (bank == 0) return kMailboxOffsetBank0;
  return std::nullopt;
}
}  // namespace tx49

// Doorbell values: the link rings after every opcode, the console after text.
inline constexpr unsigned kDoorbellCommand = 1;
inline constexpr unsigned kDoorbellConsole = 0x800;

// EPMCHIP, the GT-64115 board's own register block: seven 8-byte registers
// of which only the low bits of the first byte are used.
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

}  // namespace epm

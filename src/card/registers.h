// The card registers that the library touches: the GT-64115 bridge block
// (logical device 9), the TX49 controller block (logical device 1), the TX49
// board ports (logical device 3) and the configuration register 0x40.
#pragma once

#include <cstdint>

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
inline constexpr int kDefaultClock = 70000000;  // timer ticks per second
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
}  // namespace tx49

// Doorbell values: the link rings after every opcode, the console after text.
inline constexpr unsigned kDoorbellCommand = 1;
inline constexpr unsigned kDoorbellConsole = 0x800;

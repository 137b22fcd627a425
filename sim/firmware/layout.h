// Where the card's software keeps things in card RAM. Offsets count from
// the start of card RAM, which is also the start of the host's shared RAM
// window, so they are what the operating system publishes in Pointers.
//
//   0x000000  mailbox of a TX49 card whose bank register latched 2
//   0x020000  mailbox of a GT-64115 card
//   0x0C0000  mailbox of a TX49 card whose bank register latched 0
//   0x100000  GDC array: 18 blocks of 28816 bytes, one after another
//   0x180000  SYSGLOBAL
//   0x181000  OSTRACE, its trace ring 256 bytes into the block
//   0x183000  HANDSHAKE
//   0x184000  table of host PCI headers (TX49 cards): 100 entries of 64 bytes
//   0x190000  the system file that TXBF delivers
//   0x200000  load area: the images the host boots start here
#pragma once

#include <cstdint>
#include <optional>

#include "hw/registers.h"
#include "sim/state.h"
#include "varix/axis.h"
#include "varix/mailbox.h"

namespace varix::sim::firmware {

inline constexpr uint32_t kAxes = 18;
inline constexpr uint32_t kGdcOffset = 0x100000;
inline constexpr uint32_t kGdcStride = sizeof(GDC);
inline constexpr uint32_t kSysGlobalOffset = 0x180000;
inline constexpr uint32_t kOsTraceOffset = 0x181000;
inline constexpr uint32_t kOsTraceSize = 172;
inline constexpr uint32_t kTraceRingStart = 256;  // from the start of OSTRACE
inline constexpr uint32_t kTraceRingSize = 4096;
inline constexpr uint32_t kHandshakeOffset = 0x183000;
inline constexpr uint32_t kHandshakeSize = 8;
inline constexpr uint32_t kPciHeaderTableOffset = 0x184000;
inline constexpr uint32_t kPciHeaderTableSize = 6400;
inline constexpr uint32_t kSystemFileOffset = 0x190000;
inline constexpr uint32_t kLoadArea = 0x200000;
inline constexpr uint32_t kSystemFileCapacity = kLoadArea - kSystemFileOffset;

// Card addresses of RAM in the processor's unmapped segments: kseg0 from
// 0x80000000, kseg1 from 0xA0000000, both onto physical address 0.
inline constexpr uint32_t kUnmappedFirst = 0x80000000;
inline constexpr uint32_t kUnmappedLast = 0xBFFFFFFF;
inline constexpr uint32_t kSegmentOffsetMask = 0x1FFFFFFF;

constexpr bool Below(uint32_t end, uint32_t next) { return end <= next; }
static_assert(Below(gt64115::kMailboxOffset + sizeof(MXIDEV), tx49::kMailboxOffsetBank0));
static_assert(Below(tx49::kMailboxOffsetBank0 + sizeof(MXIDEV), kGdcOffset));
static_assert(Below(kGdcOffset + kAxes * kGdcStride, kSysGlobalOffset));
static_assert(Below(kSysGlobalOffset + sizeof(SYSGLOBAL), kOsTraceOffset));
static_assert(Below(kOsTraceSize, kTraceRingStart));
static_assert(Below(kOsTraceOffset + kTraceRingStart + kTraceRingSize, kHandshakeOffset));
static_assert(Below(kHandshakeOffset + kHandshakeSize, kPciHeaderTableOffset));
static_assert(Below(kPciHeaderTableOffset + kPciHeaderTableSize, kSystemFileOffset));
static_assert(kLoadArea < 4 * 1024 * 1024, "the layout fits the smallest card RAM");

// Where the mailbox of a card lies: GT-64115 cards have it at one place;
// on TX49 cards the bank register latched by the last processor reset
// decides.
inline std::optional<uint32_t> MailboxOffset(Bridge bridge, uint32_t latched_bank) {
  if (bridge == Bridge::Gt64115) return gt64115::kMailboxOffset;
  return tx49::MailboxOffset(latched_bank);
}

}  // namespace varix::sim::firmware

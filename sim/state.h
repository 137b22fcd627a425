// The state of a simulated machine as it lies in its shared-memory segment:
// a header, one record per card, then the card RAMs and flash arrays. Every process attached
// to the machine maps the same segment, so the register models of all of
// them act on these records. Words that the card or the host may change at
// any time are only touched through the atomic helpers below.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "sim/flash.h"

namespace varix::sim {

// Card k's memory BARs lie in the 128 MB region at kMemoryBase + k *
// kMemoryStride and its I/O BAR at kIoBase + k * kIoStride, so a machine
// holds at most 16 cards.
inline constexpr uint32_t kMaxCards = 16;
inline constexpr uint64_t kMemoryBase = 0x80000000;
inline constexpr uint64_t kMemoryStride = 0x08000000;
inline constexpr uint32_t kIoBase = 0x1000;
inline constexpr uint32_t kIoStride = 0x100;

enum class Bridge : uint32_t { Gt64115 = 1, Tx49 = 2 };
enum class OsMode : uint32_t { Running = 0, Monitor = 1, Hung = 2, HungAlways = 3 };

// What the machine description says about one card.
struct CardParams {
  Bridge bridge;
  uint32_t bus;
  uint32_t slot;
  uint32_t subsystem;   // subsystem id << 16 | subsystem vendor id
  uint32_t ram_size;    // 4 M or 16 M
  OsMode os;
  uint32_t timer_runs;  // 0: the card timer stands
  uint32_t bank;        // TX49 bank register at power-on
  uint32_t flash_part;  // index into the flash part table
  uint32_t axes;        // 1 to 18
  uint32_t sysfile;     // system file loaded at power-on
  char osrev[32];       // version text, NUL-terminated
  // Fault knobs of the card's software, 0 when off.
  int32_t refuse_opcode;     // refuse=N: the opcode N is refused with -1
  int32_t z_code;            // zcode=N: every mode-Z command answers N
  uint32_t answer_delay_ms;  // late=MS: a command with a result is answered, and only
                             // then taken, MS milliseconds after it came
  uint32_t irq_period_ms;    // irq=MS: the running system raises its interrupt every MS
};

// One card. The register blocks hold what the host last wrote (or the
// power-on value); registers with behaviour of their own (timers,
// interrupt cause and status, strobes) are computed by the models.
struct CardState {
  CardParams params;
  uint32_t config[64];    // PCI configuration header, 256 bytes
  uint32_t bridge[1024];  // GT-64115 register block, 4 K
  uint8_t epm[64];        // EPMCHIP: r0 to r6, one byte every 8
  uint8_t ports[256];     // TX49 board ports
  uint32_t tx49_status;   // interrupt status bits of 0xFF514
  uint32_t tx49_doorbell; // doorbell bits the host rang and the card has not taken
  uint32_t tx49_enable;   // 0xFF524
  uint32_t timer_base;    // counter value at timer_epoch_ns, moved by loads
  uint64_t timer_epoch_ns;
  // The interrupt line: irq_changes counts changes of what drives the line;
  // irq_wake counts every reason to look at it again (a futex word).
  uint32_t irq_changes;
  uint32_t irq_wake;
  // The card processor as a firmware emulator sees it: processor resets,
  // the bank register latched by the last TX49 reset, doorbells rung, and
  // `events`, a futex word counting all of them.
  uint32_t resets;
  uint32_t latched_bank;
  uint32_t doorbells;
  uint32_t events;
  FlashState flash;       // the flash devices' state machines (GT-64115)
  uint64_t ram_offset;    // of the card RAM in the segment
  uint64_t flash_offset;  // of the flash array in the segment; 0: the card has none
};

inline constexpr uint32_t kSegmentMagic = 0x4D495356;  // "VSIM"

struct SegmentHeader {
  uint32_t magic;
  uint32_t layout;       // sizeof(SegmentHeader): attach refuses another layout
  uint32_t ready;        // 1 once the creator has built the machine
  uint32_t card_count;
  uint64_t size;         // of the whole segment
  // The process that created the machine and runs its cards' software: a
  // machine whose creator has ended is dead, and its segment left over.
  int32_t creator;
  CardState cards[kMaxCards];
};

// Plain records: every process maps them at its own address, and the
// 64-bit words must be naturally aligned for their atomic access.
static_assert(std::is_standard_layout_v<SegmentHeader> && std::is_trivially_copyable_v<SegmentHeader>);
static_assert(offsetof(CardState, timer_epoch_ns) % 8 == 0 && offsetof(CardState, ram_offset) % 8 == 0 &&
              offsetof(CardState, flash_offset) % 8 == 0);
static_assert(sizeof(CardState) % 8 == 0 && offsetof(SegmentHeader, cards) % 8 == 0);
static_assert(offsetof(SegmentHeader, size) % 8 == 0 && offsetof(SegmentHeader, creator) % 4 == 0);

// Shared words: acquire loads and release stores, so that what a writer
// stored before a word is seen by a reader after it.
template <typename T>
T Load(const T& word) {
  return std::atomic_ref<T>(const_cast<T&>(word)).load(std::memory_order_acquire);
}
template <typename T>
void Store(T& word, T value) {
  std::atomic_ref<T>(word).store(value, std::memory_order_release);
}
// Read-modify-write of a shared word (sequentially consistent).
template <typename T>
std::atomic_ref<T> Atomic(T& word) {
  return std::atomic_ref<T>(word);
}
// Replaces the bits of `mask` in `word` with those of `value`.
inline void StoreMasked(uint32_t& word, uint32_t value, uint32_t mask) {
  std::atomic_ref<uint32_t> ref(word);
  uint32_t old = ref.load(std::memory_order_relaxed);
  while (!ref.compare_exchange_weak(old, (old & ~mask) | (value & mask),
                                    std::memory_order_acq_rel)) {
  }
}

}  // namespace varix::sim

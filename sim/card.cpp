#include "sim/card.h"

#include <time.h>

#include <cstring>

#include "sim/futex.h"
#include "varix/pci.h"

namespace varix::sim {

namespace {

constexpr uint32_t K = 1024;
constexpr uint32_t M = 1024 * K;

constexpr uint32_t kIoSpace = 0x1;       // BAR bit 0
constexpr uint32_t kPrefetchable = 0x8;  // BAR bit 3, memory 32-bit

// A size of 0 marks a BAR that the bridge does not implement: PowerOn leaves its word 0,
// config_write lets no bit of it change, and bar() returns an empty Bar.
struct BarLayout {
  uint32_t offset;  // in the card's memory region (or I/O region)
  uint32_t size;
  uint32_t flags;
};

// GT-64115. BAR2 decodes the CS2/0 devices: UART at 0 and FLEX at 16 M
// (both read 0 here), EPMCHIP at 4 M, flash or EPROM at 8 M; BAR3 the
// boot device, EPROM or flash at 12 M (FlashEpromSlot). The EPROM reads
// as erased. BAR1 is an SDRAM group without
// banks. BAR5 is the bridge's I/O space, which the library does not use.
constexpr BarLayout kGt64115Bars[6] = {
    {0, 16 * M, kPrefetchable},       // SDRAM SCS1/0: card RAM, then unpopulated
    {16 * M, 8 * M, kPrefetchable},   // SDRAM SCS3/2
    {32 * M, 32 * M, 0},              // CS2/0
    {64 * M, 16 * M, 0},              // CS3/BOOT
    {80 * M, 4 * K, 0},               // bridge registers
    {0, 256, kIoSpace},               // bridge I/O
};
constexpr uint32_t kGt64115RamBar = 0;

// TX49: card RAM (also the flash window), controller registers, board ports.
constexpr BarLayout kTx49Bars[6] = {
    {}, {}, {0, 16 * M, kPrefetchable}, {}, {16 * M, 1 * M, 0}, {0, 256, kIoSpace},
};
constexpr uint32_t kTx49RamBar = 2;

const BarLayout& Layout(Bridge bridge, unsigned index) {
  return bridge == Bridge::Gt64115 ? kGt64115Bars[index] : kTx49Bars[index];
}

// Sizes must be powers of two for this mask to work. For a 16 M memory BAR it is 0xFF000000, so a
// host that writes all ones to a prefetchable one reads back 0xFF000008 and can derive the size.
uint32_t BarAddressMask(const BarLayout& layout) {
  return ~(layout.size - 1) & ((layout.flags & kIoSpace) != 0 ? ~0x3u : ~0xFu);
}

// Configuration header words outside the BARs: which bits the host may
// write and which (the status error bits) it clears by writing 1.
struct ByteRule {
  uint8_t writable;
  uint8_t clear_on_one;
};

// Takes a byte offset, not a word offset. In the upper status byte, 0xF9 leaves out bits 1 and 2,
// the device select timing, which a host write must not clear. BAR bytes are handled separately in
// config_write.
ByteRule ConfigByteRule(uint32_t offset) {
  switch (offset) {
    case 0x04: return {0xFF, 0};  // command
    case 0x05: return {0x07, 0};
    case 0x07: return {0, 0xF9};  // status
    case 0x0C:                    // cache line size
    case 0x0D:                    // latency timer
    case 0x3C:                    // interrupt line
      return {0xFF, 0};
    default:
      // Device-specific registers from 0x40 on (the TX49 writes 0x40) are storage.
      return {static_cast<uint8_t>(offset >= 0x40 ? 0xFF : 0), 0};
  }
}

constexpr bool IsBarOffset(uint32_t offset) { return offset >= 0x10 && offset < 0x28; }

uint64_t MonotonicNs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec);
}

}  // namespace

// Only the devices of the card's own bridge are created, so the other bridge's pointers stay null,
// which reg() and set_reg() test for. bar_devices_ holds plain pointers into these members and is
// therefore filled last.
Card::Card(CardState& state, uint8_t* ram, uint8_t* flash) : state_(state), ram_(ram) {
  if (params().bridge == Bridge::Gt64115) {
    gt_registers_ = std::make_unique<Gt64115Registers>(*this);
    epm_ = std::make_unique<Epm>(*this);
    mmio::Device* flash_device = &Fill::Ones();
    if (flash != nullptr) {
      flash_ = std::make_unique<FlashModel>(FlashParts()[params().flash_part], state.flash, flash);
      flash_device = flash_.get();
    }
    // Both slots share one flash device, so the flash seen at 8 M in BAR2 and at 12 M in BAR3 is
    // the same. Without flash contents both show all ones.
    cs20_slot_ = std::make_unique<FlashEpromSlot>(*this, false, *flash_device, Fill::Ones());
    boot_slot_ = std::make_unique<FlashEpromSlot>(*this, true, *flash_device, Fill::Ones());
    cs20_.reset(new Decoder({{4 * M, 4 * K, epm_.get()}, {8 * M, 1 * M, cs20_slot_.get()}},
                            Fill::Zeros()));
    cs3boot_.reset(new Decoder({{12 * M, 1 * M, boot_slot_.get()}}, Fill::Zeros()));
    bar_devices_ = {&Fill::Zeros(), &Fill::Zeros(), cs20_.get(), cs3boot_.get(),
                    gt_registers_.get(), &Fill::Ones()};
  } else {
    tx_registers_ = std::make_unique<Tx49Registers>(*this);
    tx_ports_ = std::make_unique<Tx49BoardPorts>(*this);
    bar_devices_ = {nullptr, nullptr, &Fill::Zeros(), nullptr, tx_registers_.get(), tx_ports_.get()};
  }
}

// Clears the whole state first, so everything not set below starts at 0, including the event,
// reset and doorbell counters.
void Card::PowerOn(CardState& state, const CardParams& params, uint32_t index) {
  std::memset(&state, 0, sizeof state);
  state.params = params;
  const bool gt = params.bridge == Bridge::Gt64115;

  uint32_t* config = state.config;
  config[0] = gt ? VARIX_PCI_ID_GT64115 : VARIX_PCI_ID_TX49;  // device id << 16 | vendor id
  config[1] = 0x0280u << 16 | 0x0006;         // status; command: memory and master enabled
  config[2] = (gt ? 0x06000000u : 0x06800000u) | 0x01;  // host bridge / other bridge, revision 1
  config[3] = 0x40u << 8 | 0x08;              // header type 0, latency timer, cache line size
  for (unsigned i = 0; i < 6; ++i) {
    const BarLayout& layout = Layout(params.bridge, i);
    if (layout.size == 0) continue;
    // Each card index gets its own address window, and layout.offset then places the BARs inside
    // it.
    uint64_t base = (layout.flags & kIoSpace) != 0 ? kIoBase + uint64_t{index} * kIoStride
                                                   : kMemoryBase + uint64_t{index} * kMemoryStride;
    config[4 + i] = static_cast<uint32_t>(base + layout.offset) | layout.flags;
  }
  config[11] = params.subsystem;                   // subsystem id << 16 | subsystem vendor
  config[15] = 1u << 8 | (16 + index);             // interrupt pin A, a line of its own

  uint32_t* bridge = state.bridge;
  // Bank sizes: a value v means ((v >> 12) + 1) << 12 bytes.
  bridge[(gt64115::kBankSize0 + 0) / 4] = params.ram_size - 0x1000;
  // These two match the sizes of BAR2 and BAR3. For example, 16 M - 0x1000 is 0xFFF000, which
  // decodes as (0xFFF + 1) << 12 = 16 M.
  bridge[(gt64115::kBankSize0 + 8) / 4] = 32 * M - 0x1000;
  bridge[(gt64115::kBankSize0 + 12) / 4] = 16 * M - 0x1000;

  state.epm[epm::nConfig0.offset] = epm::nConfig0.mask | epm::nConfig1.mask;
  state.epm[epm::nStatus0.offset] = epm::nStatus0.mask | epm::nStatus1.mask | epm::ConfDone.mask;
  state.epm[epm::NMI.offset] = epm::NMI.mask;
  state.epm[epm::BoardType.offset] = params.ram_size == 16 * M ? 13 : 15;

  state.ports[tx49::kBankRegister] = static_cast<uint8_t>(params.bank);
  // The port byte and the latched bank start equal. A later write to the port changes the latched
  // bank only when reset_processor copies it.
  state.latched_bank = params.bank;
  state.timer_epoch_ns = MonotonicNs();
  // The GT-64115 counter runs down and so starts at its highest value; the TX49 counter runs up
  // from 0.
  state.timer_base = gt ? gt64115::kTimerMask : 0;
}

// Sets the cause bit even while the interrupt is masked; it then stays pending until
// interrupt_asserted finds it enabled. The bit must be set before line_changed, or a woken waiter
// could still see the old level.
void Card::raise_interrupt() {
  if (params().bridge == Bridge::Gt64115) {
    Atomic(state_.bridge[gt64115::kInterruptCause / 4]).fetch_or(gt64115::kCardInterrupt);
  } else {
    Atomic(state_.tx49_status).fetch_or(tx49::kCardInterrupt);
  }
  line_changed();
}

uint32_t Card::resets() const { return Load(state_.resets); }
uint32_t Card::latched_bank() const { return Load(state_.latched_bank); }
uint32_t Card::doorbells() const { return Load(state_.doorbells); }
// Reads and clears in one atomic step, so a bit rung at the same moment is either returned now or
// kept for the next call.
uint32_t Card::take_doorbell_bits() { return Atomic(state_.tx49_doorbell).exchange(0u); }
uint32_t Card::events() const { return Load(state_.events); }

// Pass a count taken from events() before checking the condition of interest; an event in between
// then makes this return at once. The loop absorbs early wake-ups against a fixed deadline, and a
// timeout of 0 only polls.
bool Card::wait_events(uint32_t seen, std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (events() != seen) return true;
    auto left = deadline - std::chrono::steady_clock::now();
    if (left <= left.zero()) return false;
    FutexWait(&state_.events, seen, left);
  }
}

mmio::Device* Card::block_device(Block block) {
  switch (block) {
    case Block::Bridge: return gt_registers_.get();
    case Block::Epm: return epm_.get();
    case Block::Tx49: return tx_registers_.get();
    case Block::Ports: return tx_ports_.get();
    case Block::Config: return nullptr;
  }
  return nullptr;
}

// Reads go through the device model, with one-byte accesses for the Epm and Ports blocks. Blocks
// the card lacks read as 0, and Config offsets are rounded down to their word.
uint32_t Card::reg(Block block, uint32_t offset) {
  if (block == Block::Config) return offset < 256 ? config_read(offset & ~3u) : 0;
  mmio::Device* device = block_device(block);
  if (device == nullptr) return 0;
  bool bytes = block == Block::Epm || block == Block::Ports;
  return device->read(offset, bytes ? 1 : 4);
}

// Writes straight into the state, bypassing the device models and, for Config, the write rules of
// config_write, so read-only words can be set too.
void Card::set_reg(Block block, uint32_t offset, uint32_t value) {
  switch (block) {
    case Block::Config:
      if (offset < 256) Store(state_.config[offset / 4], value);
      break;
    case Block::Bridge:
      if (gt_registers_ == nullptr || offset >= sizeof state_.bridge) return;
      // The timer has no stored value to overwrite; loading it moves its base instead.
      if (offset == gt64115::kTimer) {
        load_timer(value);
      } else {
        Store(state_.bridge[offset / 4], value);
      }
      break;
    case Block::Epm:
      if (epm_ != nullptr && offset < sizeof state_.epm) Store(state_.epm[offset], uint8_t(value));
      break;
    case Block::Tx49:
      if (tx_registers_ == nullptr) return;
      if (offset == tx49::kTimer) load_timer(value);
      // At this offset the value replaces the interrupt status word; the bits gathered by
      // ring_doorbell are kept separately.
      if (offset == tx49::kDoorbell) Store(state_.tx49_status, value);
      if (offset == tx49::kInterruptEnable) Store(state_.tx49_enable, value & 0xFFFF);
      break;
    case Block::Ports:
      if (tx_ports_ != nullptr && offset < sizeof state_.ports) {
        Store(state_.ports[offset], uint8_t(value));
      }
      break;
  }
  line_changed();
}

Card::Bar Card::bar(unsigned index) const {
  if (index >= 6) return {};
  const BarLayout& layout = Layout(params().bridge, index);
  if (layout.size == 0) return {};
  const uint32_t raw = Load(state_.config[4 + index]);
  const bool io = (layout.flags & kIoSpace) != 0;
  const uint32_t ram_bar = params().bridge == Bridge::Gt64115 ? kGt64115RamBar : kTx49RamBar;
  return Bar{raw & BarAddressMask(layout), layout.size, io,
             index == ram_bar ? RamBacking(params()) : 0, bar_devices_[index]};
}

// On the TX49 the RAM fills its whole 16 M BAR; on the GT-64115 only ram_size bytes of the BAR are
// backed.
uint32_t Card::RamBacking(const CardParams& params) {
  return params.bridge == Bridge::Tx49 ? kTx49Bars[kTx49RamBar].size : params.ram_size;
}

uint32_t Card::config_read(uint32_t offset) const { return Load(state_.config[offset / 4]); }

// offset must be a multiple of 4, and byte_mask selects the bytes written. Writing 0xFFFF0000 with
// that same mask at 0x04 stores nothing but clears the status error bits: a status of 0x8280
// becomes 0x0280.
void Card::config_write(uint32_t offset, uint32_t value, uint32_t byte_mask) {
  if (offset >= 256) return;
  uint32_t writable = 0;
  uint32_t clear = 0;
  if (IsBarOffset(offset)) {
    const BarLayout& layout = Layout(params().bridge, (offset - 0x10) / 4);
    writable = layout.size != 0 ? BarAddressMask(layout) : 0;
  } else {
    for (unsigned i = 0; i < 4; ++i) {
      ByteRule rule = ConfigByteRule(offset + i);
      writable |= uint32_t{rule.writable} << (8 * i);
      clear |= uint32_t{rule.clear_on_one} << (8 * i);
    }
  }
  uint32_t& word = state_.config[offset / 4];
  StoreMasked(word, value, writable & byte_mask);
  // Clears just the bits written as 1, in a separate atomic step, so the word's other bits are not
  // rewritten from an old copy.
  if (uint32_t cleared = clear & byte_mask & value; cleared != 0) Atomic(word).fetch_and(~cleared);
}

uint8_t Card::irq() const { return static_cast<uint8_t>(config_read(0x3C)); }

// The change count is read before the level. A change that comes later then shows up as a
// different count, so an outdated level cannot be paired with a newer count.
bool Card::interrupt_asserted(uint32_t* changes) const {
  *changes = Load(state_.irq_changes);
  if (params().bridge == Bridge::Gt64115) {
    return (Load(state_.bridge[gt64115::kInterruptCause / 4]) &
            Load(state_.bridge[gt64115::kInterruptMask / 4]) & gt64115::kCardInterrupt) != 0;
  }
  return (Load(state_.tx49_status) & Load(state_.tx49_enable) & tx49::kCardInterrupt) != 0;
}

uint32_t Card::interrupt_generation() const { return Load(state_.irq_wake); }

// Take the generation before testing the interrupt level, so that a change in between ends the
// wait at once. Test again afterwards, because kick_interrupt also releases waiters when the level
// has not changed.
void Card::wait_interrupt(uint32_t generation) const {
  FutexWait(&state_.irq_wake, generation, std::chrono::nanoseconds(-1));
}

void Card::kick_interrupt() {
  Atomic(state_.irq_wake).fetch_add(1u);
  FutexWakeAll(&state_.irq_wake);
}

void Card::line_changed() {
  Atomic(state_.irq_changes).fetch_add(1u);
  kick_interrupt();
}

// A stopped timer gives 0 ticks, so timer() keeps returning its base. The 128-bit product is
// needed because, at 100 MHz for example, nanoseconds times hertz would overflow 64 bits after
// about 184 seconds.
uint32_t Card::ticks() const {
  if (state_.params.timer_runs == 0) return 0;
  const uint64_t elapsed = MonotonicNs() - state_.timer_epoch_ns;
  const uint64_t hz =
      params().bridge == Bridge::Gt64115 ? gt64115::kDefaultClock : tx49::kDefaultClock;
  return static_cast<uint32_t>(static_cast<unsigned __int128>(elapsed) * hz / 1000000000u);
}

// The GT-64115 timer counts down, the TX49 timer up; both wrap within their
// bits. A load moves the base so that the counter reads the loaded value now.
// A read across the bus takes longer than a tick of the counter, so two
// readings in a row of a running timer differ; the model's read, far
// quicker, waits for the next tick to keep that true.
uint32_t Card::timer() const {
  const uint32_t base = Load(state_.timer_base);
  uint32_t now = ticks();
  if (state_.params.timer_runs != 0)
    for (const uint32_t first = now; now == first;) now = ticks();
  if (params().bridge == Bridge::Gt64115) return (base - now) & gt64115::kTimerMask;
  return (base + now) & tx49::kTimerMask;
}

// Loading 1000 at tick 300 stores 1300 for the down counter and 700 for the up counter, and both
// read 1000 at that tick. Unsigned wrap-around keeps this true when ticks exceed the value.
void Card::load_timer(uint32_t value) {
  Store(state_.timer_base, params().bridge == Bridge::Gt64115 ? value + ticks() : value - ticks());
}

void Card::reset_processor() {
  if (params().bridge == Bridge::Tx49) {
    // Latched before the event is announced, so a waiter woken by the reset finds the new bank.
    Store(state_.latched_bank, uint32_t{Load(state_.ports[tx49::kBankRegister])});
  }
  Atomic(state_.resets).fetch_add(1u);
  note_event();
}

void Card::ring_doorbell(uint32_t bits) {
  Atomic(state_.tx49_doorbell).fetch_or(bits);
  Atomic(state_.doorbells).fetch_add(1u);
  note_event();
}

// The count must rise before the wake: a waiter about to sleep on the old count is then turned
// back instead of missing the event.
void Card::note_event() {
  Atomic(state_.events).fetch_add(1u);
  FutexWakeAll(&state_.events);
}

}  // namespace varix::sim

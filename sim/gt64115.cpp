// The GT-64115 card: the bridge's register block, the board's EPMCHIP and
// the slots of its flash and EPROM.
#include "sim/card.h"

namespace varix::sim {

namespace {
constexpr uint64_t kBridgeBlock = 4096;
}  // namespace

uint32_t Gt64115Registers::read_word(uint64_t offset) {
  if (offset == gt64115::kTimer) return card_.timer();
  if (offset >= kBridgeBlock) return 0;
  return Load(card_.state().bridge[offset / 4]);
}

void Gt64115Registers::write_word(uint64_t offset, uint32_t value, uint32_t mask) {
  if (offset >= kBridgeBlock) return;
  uint32_t& word = card_.state().bridge[offset / 4];
  switch (offset) {
    case gt64115::kTimer:
      card_.load_timer((card_.timer() & ~mask) | (value & mask));
      return;
    case gt64115::kInterruptCause:
      // Cause bits are cleared by writing 0 to them: a write ANDs.
      Atomic(word).fetch_and(value | ~mask);
      card_.line_changed();
      return;
    case gt64115::kInterruptMask:
      StoreMasked(word, value, mask);
      card_.line_changed();
      return;
    default:
      StoreMasked(word, value, mask);
  }
}

uint8_t Epm::read_byte(uint64_t offset) {
  if (offset >= sizeof(EPMCHIP)) return 0;
  return Load(card_.state().epm[offset]);
}

// NMI and WStart are strobes: clearing NMI or setting WStart resets the
// card's processor, and the bit reads back idle (NMI 1, WStart 0), so
// every later reset writes the same way. The board type is a strap.
void Epm::write_byte(uint64_t offset, uint8_t value) {
  if (offset >= sizeof(EPMCHIP)) return;
  if (offset / sizeof(REG64) == epm::BoardType.offset / sizeof(REG64)) return;
  uint8_t& byte = card_.state().epm[offset];
  switch (offset) {
    case epm::NMI.offset:
      Store(byte, static_cast<uint8_t>(value | epm::NMI.mask));
      if ((value & epm::NMI.mask) == 0) card_.reset_processor();
      return;
    case epm::WStart.offset:
      Store(byte, static_cast<uint8_t>(value & ~epm::WStart.mask));
      if ((value & epm::WStart.mask) != 0) card_.reset_processor();
      return;
    default:
      Store(byte, value);
  }
}

mmio::Device& FlashEpromSlot::device() {
  const uint32_t params = Load(card_.state().bridge[gt64115::kBootDeviceParams / 4]);
  const bool flash_at_boot = (params & gt64115::kFlashEpromSwitchMask) != 0;
  return flash_at_boot == boot_slot_ ? flash_ : eprom_;
}

}  // namespace varix::sim

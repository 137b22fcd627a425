// The GT-64115 card: the bridge's register block and the board's EPMCHIP.
#include "sim/card.h"

namespace varix::sim {

namespace {
constexpr uint64_t kBridgeBlock = 4096;
}  // namespace

uint32_t Gt64115Registers::read_word(uint64_t offset) {
  if (offset == gt64115_reg::kTimer) return card_.timer();
  if (offset >= kBridgeBlock) return 0;
  return Load(card_.state().bridge[offset / 4]);
}

void Gt64115Registers::write_word(uint64_t offset, uint32_t value, uint32_t mask) {
  if (offset >= kBridgeBlock) return;
  uint32_t& word = card_.state().bridge[offset / 4];
  switch (offset) {
    case gt64115_reg::kTimer:
      card_.load_timer((card_.timer() & ~mask) | (value & mask));
      return;
    case gt64115_reg::kInterruptCause:
      // Cause bits are cleared by writing 0 to them: a write ANDs.
      Atomic(word).fetch_and(value | ~mask);
      card_.line_changed();
      return;
    case gt64115_reg::kInterruptMask:
      StoreMasked(word, value, mask);
      card_.line_changed();
      return;
    default:
      StoreMasked(word, value, mask);
  }
}

uint8_t Epm::read_byte(uint64_t offset) {
  if (offset >= epm_reg::kCount * epm_reg::kStride) return 0;
  return Load(card_.state().epm[offset]);
}

// NMI and WStart are strobes: clearing NMI or setting WStart resets the
// card's processor, and the bit reads back idle (NMI 1, WStart 0), so
// every later reset writes the same way. The board type is a strap.
void Epm::write_byte(uint64_t offset, uint8_t value) {
  if (offset >= epm_reg::kCount * epm_reg::kStride) return;
  if (offset / epm_reg::kStride == epm_reg::kBoardType / epm_reg::kStride) return;
  uint8_t& byte = card_.state().epm[offset];
  switch (offset) {
    case epm_reg::kNmi:
      Store(byte, static_cast<uint8_t>(value | 1));
      if ((value & 1) == 0) card_.reset_processor();
      return;
    case epm_reg::kWStart:
      Store(byte, static_cast<uint8_t>(value & ~1));
      if ((value & 1) != 0) card_.reset_processor();
      return;
    default:
      Store(byte, value);
  }
}

}  // namespace varix::sim

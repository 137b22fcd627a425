// The TX49 card: the controller's registers and the board's I/O ports.
#include "sim/card.h"

namespace varix::sim {

uint32_t Tx49Registers::read_word(uint64_t offset) {
  CardState& state = card_.state();
  switch (offset) {
    case tx49::kTimer:
      return card_.timer();
    case tx49::kDoorbell:
      return Load(state.tx49_status) | Load(state.tx49_doorbell);
    case tx49::kInterruptEnable:
      return Load(state.tx49_enable) & 0xFFFF;
    default:
      return 0;
  }
}

void Tx49Registers::write_word(uint64_t offset, uint32_t value, uint32_t mask) {
  CardState& state = card_.state();
  switch (offset) {
    case tx49::kTimer:
      card_.load_timer((card_.timer() & ~mask) | (value & mask));
      return;
    case tx49::kDoorbell: {
      // Writing the interrupt bit acknowledges the card's interrupt; any
      // other bit rings the doorbell for the card.
      value &= mask;
      if ((value & tx49::kCardInterrupt) != 0) {
        Atomic(state.tx49_status).fetch_and(~tx49::kCardInterrupt);
        card_.line_changed();
      }
      if (uint32_t bits = value & ~tx49::kCardInterrupt; bits != 0) card_.ring_doorbell(bits);
      return;
    }
    case tx49::kInterruptEnable:
      StoreMasked(state.tx49_enable, value, mask & 0xFFFF);
      card_.line_changed();
      return;
    default:
      return;
  }
}

uint8_t Tx49BoardPorts::read_byte(uint64_t offset) {
  switch (offset) {
    case tx49::kBankRegister:
      return Load(card_.state().ports[offset]);
    case tx49::kResetStrobe0:
    case tx49::kResetStrobe2:
      return 0;
    default:
      return 0xFF;
  }
}

// A 1 written to +2 arms the reset; a 1 written to +0 then resets the
// processor, which latches the bank register. Any write to +0 disarms.
void Tx49BoardPorts::write_byte(uint64_t offset, uint8_t value) {
  uint8_t* ports = card_.state().ports;
  switch (offset) {
    case tx49::kBankRegister:
    case tx49::kResetStrobe2:
      Store(ports[offset], value);
      return;
    case tx49::kResetStrobe0:
      if (Atomic(ports[tx49::kResetStrobe2]).exchange(uint8_t{0}) == 1 && value == 1) {
        card_.reset_processor();
      }
      return;
    default:
      return;
  }
}

}  // namespace varix::sim

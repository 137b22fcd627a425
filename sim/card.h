// One simulated card: its configuration header, base address registers,
// register models and RAM, all acting on the card's record in the machine's
// shared segment.
//
// Card-side API (for the firmware emulator and the tests), on a card of
// Machine::Process()->card(i) once the kit driver is open:
//   params()                  what VARIX_SIM said (bridge, board, os, axes, ...)
//   ram(), ram_size()         card RAM, ordinary shared memory (zero at power-on)
//   raise_interrupt()         the card raises its interrupt: sets bit 22 of the
//                             GT-64115 cause register 0xC18 or bit 2 of the TX49
//                             status 0xFF514
//   resets(), latched_bank()  processor resets so far (EPMCHIP NMI or WStart,
//                             TX49 port strobes) and the bank register latched by
//                             the last TX49 reset (bank= at power-on)
//   doorbells(), take_doorbell_bits()
//                             TX49 doorbell writes so far; the bits rung and not
//                             yet taken (taking clears them)
//   events(), wait_events()   a counter of resets and doorbells to sleep on
//   reg(), set_reg()          a register as the host reads it; a raw store that
//                             bypasses the register's behaviour (a strap such as
//                             the EPMCHIP board type, a status bit)
//   flash()                   the GT-64115 card's flash devices (null on TX49,
//                             whose flash window is its RAM)
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>

#include "hw/registers.h"
#include "platform/mmio.h"
#include "sim/devices.h"
#include "sim/flash.h"
#include "sim/state.h"

namespace varix::sim {

class Card {
 public:
  enum class Block { Config, Bridge, Epm, Tx49, Ports };

  // A base address register as the bus decodes it now.
  struct Bar {
    uint64_t base;          // 0 for an unused register
    uint32_t size;
    bool io;
    uint32_t ram_span;      // bytes at the start that are card RAM
    mmio::Device* device;   // everything else, at offsets from `base`
  };

  // Bytes of the card's RAM window that are ordinary memory: on GT-64115
  // the card's RAM, the rest of the bank decoding as unpopulated; on TX49
  // the whole window, which the host maps whole as shared RAM and flash
  // window, so that a 4 MB card reads zeros above its RAM rather than
  // faulting.
  static uint32_t RamBacking(const CardParams& params);

  // `flash` is the card's flash array, null when it has none.
  Card(CardState& state, uint8_t* ram, uint8_t* flash);
  Card(const Card&) = delete;
  Card& operator=(const Card&) = delete;

  // Puts a card into its power-on state; `index` places its BARs and
  // chooses its interrupt line.
  static void PowerOn(CardState& state, const CardParams& params, uint32_t index);

  // Card side.
  const CardParams& params() const { return state_.params; }
  uint8_t* ram() const { return ram_; }
  uint32_t ram_size() const { return state_.params.ram_size; }
  void raise_interrupt();
  uint32_t resets() const;
  uint32_t latched_bank() const;
  uint32_t doorbells() const;
  uint32_t take_doorbell_bits();
  uint32_t events() const;
  // Waits until events() differs from `seen`, at most `timeout`; true when it does.
  bool wait_events(uint32_t seen, std::chrono::milliseconds timeout) const;
  uint32_t reg(Block block, uint32_t offset);
  void set_reg(Block block, uint32_t offset, uint32_t value);
  FlashModel* flash() const { return flash_.get(); }

  // Bus side.
  Bar bar(unsigned index) const;
  uint32_t config_read(uint32_t offset) const;  // offset a multiple of 4
  void config_write(uint32_t offset, uint32_t value, uint32_t byte_mask);
  uint8_t irq() const;
  // The interrupt line: whether it is asserted (cause and mask, or status
  // and enable), with the count of its changes; a generation word to sleep
  // on that moves on every change and every kick.
  bool interrupt_asserted(uint32_t* changes) const;
  uint32_t interrupt_generation() const;
  void wait_interrupt(uint32_t generation) const;
  void kick_interrupt();

  // For the models.
  CardState& state() { return state_; }
  uint32_t timer() const;
  void load_timer(uint32_t value);
  void line_changed();
  void reset_processor();
  void ring_doorbell(uint32_t bits);

 private:
  mmio::Device* block_device(Block block);
  uint32_t ticks() const;
  void note_event();

  CardState& state_;
  uint8_t* ram_;
  std::unique_ptr<Gt64115Registers> gt_registers_;
  std::unique_ptr<Epm> epm_;
  std::unique_ptr<FlashModel> flash_;
  std::unique_ptr<FlashEpromSlot> cs20_slot_;
  std::unique_ptr<FlashEpromSlot> boot_slot_;
  std::unique_ptr<Decoder> cs20_;
  std::unique_ptr<Decoder> cs3boot_;
  std::unique_ptr<Tx49Registers> tx_registers_;
  std::unique_ptr<Tx49BoardPorts> tx_ports_;
  std::array<mmio::Device*, 6> bar_devices_{};
};

}  // namespace varix::sim

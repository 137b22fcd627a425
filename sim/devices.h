// The register models of a simulated card. Each model is an mmio::Device:
// the kit routes the host's accesses to a device window into it, with
// offsets from the start of the model's own address space. All state lives
// in the card's shared record, so the models of every attached process agree.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <vector>

#include "platform/mmio.h"

namespace varix::sim {

class Card;

// The bits of an access of `width` bytes (1, 2 or 4).
constexpr uint32_t WidthMask(unsigned width) {
  return width >= 4 ? 0xFFFFFFFFu : (1u << (8 * width)) - 1;
}

// Registers that are 32-bit words; a narrower access reaches its lanes of
// the word at offset & ~3.
class WordDevice : public mmio::Device {
 public:
  uint32_t read(uint64_t offset, unsigned width) final;
  void write(uint64_t offset, unsigned width, uint32_t value) final;

 protected:
  ~WordDevice() = default;
  virtual uint32_t read_word(uint64_t offset) = 0;
  // Only the bits of `mask` were written.
  virtual void write_word(uint64_t offset, uint32_t value, uint32_t mask) = 0;
};

// Registers that are bytes; a wider access reaches consecutive bytes, the
// lowest address in the low bits.
class ByteDevice : public mmio::Device {
 public:
  uint32_t read(uint64_t offset, unsigned width) final;
  void write(uint64_t offset, unsigned width, uint32_t value) final;

 protected:
  ~ByteDevice() = default;
  virtual uint8_t read_byte(uint64_t offset) = 0;
  virtual void write_byte(uint64_t offset, uint8_t value) = 0;
};

// Space that reads a constant and ignores writes: unpopulated memory reads
// zero, an unclaimed I/O port and erased flash read all ones.
class Fill final : public mmio::Device {
 public:
  explicit constexpr Fill(uint32_t pattern) : pattern_(pattern) {}
  uint32_t read(uint64_t offset, unsigned width) override;
  void write(uint64_t, unsigned, uint32_t) override {}
  static Fill& Zeros();
  static Fill& Ones();

 private:
  uint32_t pattern_;
};

// An address decoder: devices at fixed, disjoint offsets of a larger space,
// the rest answered by `other`. The entries are kept sorted, so an access
// finds its device by binary search.
class Decoder final : public mmio::Device {
 public:
  struct Entry {
    uint64_t offset;
    uint64_t size;
    mmio::Device* device;
  };
  Decoder(std::initializer_list<Entry> entries, mmio::Device& other);
  uint32_t read(uint64_t offset, unsigned width) override;
  void write(uint64_t offset, unsigned width, uint32_t value) override;

 private:
  mmio::Device& route(uint64_t* offset);
  std::vector<Entry> entries_;
  mmio::Device& other_;
};

// A model of one card's registers, acting on the card's shared state.
template <typename Base>
class CardDevice : public Base {
 public:
  explicit CardDevice(Card& card) : card_(card) {}

 protected:
  ~CardDevice() = default;
  Card& card_;
};

// One of the GT-64115 card's two slots for its flash and its EPROM, the
// 1 M at 8 M of CS2/0 and the 1 M at 12 M of CS3/BOOT. The boot device
// parameters decide on every access (bits 20 and 21 of 0x46C): either bit
// set puts the flash into the CS3/BOOT slot and the EPROM into the CS2/0
// slot, both clear the other way round.
class FlashEpromSlot final : public CardDevice<mmio::Device> {
 public:
  FlashEpromSlot(Card& card, bool boot_slot, mmio::Device& flash, mmio::Device& eprom)
      : CardDevice(card), boot_slot_(boot_slot), flash_(flash), eprom_(eprom) {}
  uint32_t read(uint64_t offset, unsigned width) override { return device().read(offset, width); }
  void write(uint64_t offset, unsigned width, uint32_t value) override {
    device().write(offset, width, value);
  }

 private:
  mmio::Device& device();
  bool boot_slot_;
  mmio::Device& flash_;
  mmio::Device& eprom_;
};

// The GT-64115 register block (4 K): the card timer, the interrupt cause
// and mask, and plain storage for every other word.
class Gt64115Registers final : public CardDevice<WordDevice> {
  using CardDevice::CardDevice;
  uint32_t read_word(uint64_t offset) override;
  void write_word(uint64_t offset, uint32_t value, uint32_t mask) override;
};

// EPMCHIP, the GT-64115 board's register block (4 K): r0 to r6, 8 bytes
// apart, of which the first byte matters.
class Epm final : public CardDevice<ByteDevice> {
  using CardDevice::CardDevice;
  uint8_t read_byte(uint64_t offset) override;
  void write_byte(uint64_t offset, uint8_t value) override;
};

// The TX49 controller registers (1 M): timer, doorbell and interrupt
// status, interrupt enable; the rest reads 0.
class Tx49Registers final : public CardDevice<WordDevice> {
  using CardDevice::CardDevice;
  uint32_t read_word(uint64_t offset) override;
  void write_word(uint64_t offset, uint32_t value, uint32_t mask) override;
};

// The TX49 board's 256 I/O ports: the bank register and the reset strobes.
class Tx49BoardPorts final : public CardDevice<ByteDevice> {
  using CardDevice::CardDevice;
  uint8_t read_byte(uint64_t offset) override;
  void write_byte(uint64_t offset, uint8_t value) override;
};

}  // namespace varix::sim

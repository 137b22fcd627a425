// The flash of a simulated card: two 16-bit devices of one part side by
// side on a 32-bit bus. The low half-word of every bus word belongs to
// device 0, the high half-word to device 1; bus word a is word a of both.
// A 32-bit access reaches both devices at once, a 16-bit access the device
// of its half; the devices take commands and data only as whole words, so
// a byte write reaches neither.
//
// Each device runs its own command state machine, AMD-style or Intel-style
// as its part says:
//   AMD    0xAA at word 0x555, 0x55 at 0x2AA (the low 11 address bits
//          decode), then 0x90 autoselect, 0xA0 program (the next write is
//          the datum), 0x80 erase (unlocked again, then 0x10 at 0x555 for
//          the whole device or 0x30 at a sector); 0xF0 anywhere resets.
//          While an operation runs, reads return data polling: DQ7 the
//          complement of the datum's bit 7, DQ6 toggling, DQ5 once the
//          operation has failed (a program that would set a bit), which
//          holds until a reset.
//   Intel  0xFF read array, 0x90 identifier, 0x70 status, 0x50 clear
//          status, 0x40 or 0x10 program, 0x20 then 0xD0 erase the block;
//          parts with block status registers add 0x97 then 0xD0 (upload the
//          status bits) and 0x71 (read them). After a program or erase the
//          device reads its status register, bit 7 clear while it works.
// Identifier mode (both styles) reads at word & 0xFF: 0 maker, 1 device,
// 2 the protection of the sector addressed (bit 0), 3 the extra id.
// Programming only clears bits and erasing sets them; a protected sector
// is neither programmed nor erased (AMD: the command is dropped; Intel:
// the status reports the error and the locked block).
//
// An operation takes a few reads of its status to complete, never time:
// a program one, an erase four. The state lies in the card's shared record
// and the array in the machine's segment, so every attached process sees
// one flash; a lock word in the record keeps each access whole.
#pragma once

#include <cstdint>

#include "platform/mmio.h"
#include "sim/flash_parts.h"

namespace varix::sim {

inline constexpr uint32_t kMaxFlashSectors = 256;

// One device's command state machine.
struct FlashChipState {
  uint32_t mode;        // what reads return and writes mean now
  uint32_t cycle;       // AMD: unlock cycles of the command under way
  uint32_t busy_reads;  // status reads left until the running operation is done
  uint32_t failed;      // AMD: the running operation has failed (DQ5)
  uint32_t datum;       // AMD: the datum the operation aims at (DQ7)
  uint32_t toggle;      // AMD: DQ6
  uint32_t status;      // Intel: the status register
  uint32_t protect[kMaxFlashSectors / 32];  // protected sectors, one bit each
};

struct FlashState {
  uint32_t lock;  // held while an access runs, by any process
  FlashChipState chips[2];
};

class FlashModel final : public mmio::Device {
 public:
  // A sector of one device, in device bytes.
  struct Sector {
    uint32_t index;
    uint32_t start;
    uint32_t size;
  };

  // The model of `part` on `state` and the bus image `array` of
  // 2 * part.device_size bytes.
  FlashModel(const FlashPart& part, FlashState& state, uint8_t* array);

  // Power-on: both devices erased and reading their array, no sector
  // protected.
  static void PowerOn(const FlashPart& part, FlashState& state, uint8_t* array);

  // Bus accesses; offsets beyond both devices wrap, as the address lines
  // that the devices lack are not decoded.
  uint32_t read(uint64_t offset, unsigned width) override;
  void write(uint64_t offset, unsigned width, uint32_t value) override;

  const FlashPart& part() const { return part_; }
  uint32_t size() const { return 2 * part_.device_size; }
  // The bus image: bus byte o holds device (o >> 1) & 1's byte 2 * (o >> 2)
  // + (o & 1).
  uint8_t* array() const { return array_; }

  // Protects (or frees) the sector that holds bus offset `offset`, on both
  // devices, as a programmer would.
  void protect(uint32_t offset, bool on = true);
  bool is_protected(uint32_t offset) const;

  // The sector that holds byte `device_byte` of a device.
  Sector sector_at(uint32_t device_byte) const;
  uint32_t sector_count() const;

 private:
  class Lock;
  uint16_t read_chip(unsigned chip, uint32_t word);
  void write_chip(unsigned chip, uint32_t word, uint16_t value);
  void write_amd(FlashChipState& chip, unsigned index, uint32_t word, uint16_t value);
  void write_intel(FlashChipState& chip, unsigned index, uint32_t word, uint16_t value);
  uint16_t read_status(FlashChipState& chip, uint32_t word);
  uint16_t identifier(const FlashChipState& chip, uint32_t word) const;
  uint16_t load(unsigned chip, uint32_t word) const;
  void store(unsigned chip, uint32_t word, uint16_t value);
  bool chip_protected(const FlashChipState& chip, uint32_t word) const;
  // Programming clears the bits that `value` lacks; erasing sets every bit
  // of a sector. Both return false, doing nothing, on a protected sector.
  bool program(unsigned chip, uint32_t word, uint16_t value);
  bool erase_sector(unsigned chip, uint32_t word);

  FlashPart part_;
  FlashState& state_;
  uint8_t* array_;
};

}  // namespace varix::sim

#include "sim/flash.h"

#include <array>
#include <atomic>
#include <cstring>
#include <span>

#include "platform/cpu.h"
#include "sim/devices.h"
#include "sim/state.h"

namespace varix::sim {

namespace {

constexpr uint32_t K = 1024;

enum Mode : uint32_t {
  kArray = 0,  // reads return the array
  kIdentifier,
  kProgramSetup,  // the next write is the datum
  kEraseSetup,    // AMD: unlock and 0x10 or 0x30 follow; Intel: 0xD0 follows
  kBusy,          // AMD: an operation runs, reads poll
  kFailed,        // AMD: the operation failed, reads poll with DQ5 until a reset
  kStatus,        // Intel: reads return the status register
  kUploadSetup,   // Intel: 0xD0 follows
  kExtendedStatus,
};

constexpr uint32_t kProgramReads = 1;
constexpr uint32_t kEraseReads = 4;

// AMD command addresses, decoded by the low 11 bits of the word address.
constexpr uint32_t kAmdDecode = 0x7FF;
constexpr uint32_t kAmdCommandWord = 0x555;
constexpr uint32_t kAmdUnlockWord = 0x2AA;

// AMD data polling bits.
constexpr uint16_t kDq7 = 0x80;
constexpr uint16_t kDq6 = 0x40;
constexpr uint16_t kDq5 = 0x20;

// Intel status register and block status register bits.
constexpr uint16_t kReady = 0x80;
constexpr uint16_t kEraseError = 0x20;
constexpr uint16_t kProgramError = 0x10;
constexpr uint16_t kVppLow = 0x08;
constexpr uint16_t kBlockLocked = 0x02;
constexpr uint16_t kClearedErrors = kEraseError | kProgramError | kVppLow | kBlockLocked;
constexpr uint16_t kBlockUnlocked = 0x40;

constexpr uint32_t kStandardBoot[] = {16 * K, 8 * K, 8 * K};
constexpr uint32_t kEight8KBoot[] = {8 * K, 8 * K, 8 * K, 8 * K, 8 * K, 8 * K, 8 * K};

// The boot sectors that a part lists; the rest of the full sector they
// divide forms one more.
std::span<const uint32_t> BootEntries(BootLayout layout) {
  if (layout == BootLayout::Eight8K) return kEight8KBoot;
  return kStandardBoot;
}

}  // namespace

// A spin lock on a word of the shared record: accesses are a few dozen
// instructions long, and processes of the machine take turns on it.
class FlashModel::Lock {
 public:
  explicit Lock(uint32_t& word) : word_(word) {
    while (Atomic(word_).exchange(1u, std::memory_order_acquire) != 0) CpuRelax();
  }
  ~Lock() { Atomic(word_).store(0u, std::memory_order_release); }
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;

 private:
  uint32_t& word_;
};

FlashModel::FlashModel(const FlashPart& part, FlashState& state, uint8_t* array)
    : part_(part), state_(state), array_(array) {}

void FlashModel::PowerOn(const FlashPart& part, FlashState& state, uint8_t* array) {
  std::memset(&state, 0, sizeof state);
  std::memset(array, 0xFF, 2 * size_t{part.device_size});
}

uint32_t FlashModel::read(uint64_t offset, unsigned width) {
  Lock lock(state_.lock);
  offset %= size();
  const auto word = static_cast<uint32_t>(offset / 4);
  if (width == 4) return read_chip(0, word) | uint32_t{read_chip(1, word)} << 16;
  const uint16_t half = read_chip((offset >> 1) & 1, word);
  return width == 2 ? half : (half >> (8 * (offset & 1))) & 0xFF;
}

void FlashModel::write(uint64_t offset, unsigned width, uint32_t value) {
  Lock lock(state_.lock);
  offset %= size();
  const auto word = static_cast<uint32_t>(offset / 4);
  if (width == 4) {
    write_chip(0, word, static_cast<uint16_t>(value));
    write_chip(1, word, static_cast<uint16_t>(value >> 16));
  } else if (width == 2) {
    write_chip((offset >> 1) & 1, word, static_cast<uint16_t>(value));
  }
}

uint16_t FlashModel::read_chip(unsigned index, uint32_t word) {
  FlashChipState& chip = state_.chips[index];
  if (chip.mode == kIdentifier) return identifier(chip, word);
  // An AMD device polls while it works; an Intel device answers with its
  // status in every mode but its array and identifier.
  const bool status = part_.commands == FlashCommandSet::Amd
                          ? chip.mode == kBusy || chip.mode == kFailed
                          : chip.mode != kArray;
  return status ? read_status(chip, word) : load(index, word);
}

uint16_t FlashModel::read_status(FlashChipState& chip, uint32_t word) {
  if (part_.commands == FlashCommandSet::Amd) {
    chip.toggle ^= kDq6;
    const uint16_t poll = static_cast<uint16_t>((~chip.datum & kDq7) | chip.toggle |
                                                (chip.failed != 0 ? kDq5 : 0));
    if (chip.mode == kBusy && --chip.busy_reads == 0) chip.mode = kArray;
    return poll;
  }
  if (chip.mode == kExtendedStatus) {
    const Sector sector = sector_at(2 * word);
    switch (word - sector.start / 2) {
      case 1: return kReady | (chip_protected(chip, word) ? 0 : kBlockUnlocked);  // block status
      case 2: return kReady;  // global status
      default: return 0;
    }
  }
  if (chip.busy_reads > 0) {
    --chip.busy_reads;
    return 0;
  }
  return static_cast<uint16_t>(chip.status | kReady);
}

uint16_t FlashModel::identifier(const FlashChipState& chip, uint32_t word) const {
  switch (word & 0xFF) {
    case 0: return part_.maker;
    case 1: return part_.device;
    case 2: return chip_protected(chip, word) ? 1 : 0;
    case 3: return part_.xid;
    default: return 0;
  }
}

void FlashModel::write_chip(unsigned index, uint32_t word, uint16_t value) {
  FlashChipState& chip = state_.chips[index];
  if (part_.commands == FlashCommandSet::Amd) {
    write_amd(chip, index, word, value);
  } else {
    write_intel(chip, index, word, value);
  }
}

void FlashModel::write_amd(FlashChipState& chip, unsigned index, uint32_t word, uint16_t value) {
  const uint32_t address = word & kAmdDecode;
  const uint8_t command = static_cast<uint8_t>(value);
  switch (chip.mode) {
    case kBusy:
      return;  // the running operation takes no command
    case kFailed:
      if (command == 0xF0) chip.mode = kArray;
      return;
    case kProgramSetup: {
      const uint16_t old = load(index, word);
      chip.mode = kArray;  // a protected sector drops the program
      if (program(index, word, value)) {
        // A bit that would go from 0 to 1 never comes: the device fails.
        chip.datum = value;
        chip.failed = (value & ~old) != 0;
        chip.mode = chip.failed != 0 ? kFailed : kBusy;
        chip.busy_reads = kProgramReads;
      }
      return;
    }
    default:
      break;
  }

  switch (chip.cycle) {
    case 0:
      if (command == 0xAA && address == kAmdCommandWord) {
        chip.cycle = 1;
        return;
      }
      break;
    case 1:
      if (command == 0x55 && address == kAmdUnlockWord) {
        chip.cycle = 2;
        return;
      }
      break;
    default: {
      chip.cycle = 0;
      bool started = false;
      if (chip.mode == kEraseSetup) {
        if (command == 0x10 && address == kAmdCommandWord) {
          for (uint32_t byte = 0; byte < part_.device_size;) {
            const Sector sector = sector_at(byte);
            started |= erase_sector(index, sector.start / 2);
            byte = sector.start + sector.size;
          }
        } else if (command == 0x30) {
          started = erase_sector(index, word);
        }
        if (started) {
          chip.datum = 0xFFFF;
          chip.failed = 0;
          chip.mode = kBusy;
          chip.busy_reads = kEraseReads;
          return;
        }
        break;  // protected sectors only: the command is dropped
      }
      if (address == kAmdCommandWord) {
        switch (command) {
          case 0x90: chip.mode = kIdentifier; return;
          case 0xA0: chip.mode = kProgramSetup; return;
          case 0x80: chip.mode = kEraseSetup; return;
          default: break;
        }
      }
      break;
    }
  }
  // Anything else, the reset 0xF0 included, returns the device to its array.
  chip.cycle = 0;
  chip.mode = kArray;
}

void FlashModel::write_intel(FlashChipState& chip, unsigned index, uint32_t word, uint16_t value) {
  const uint8_t command = static_cast<uint8_t>(value);
  if (chip.mode == kStatus && chip.busy_reads > 0) return;  // working
  switch (chip.mode) {
    case kProgramSetup:
      if (!program(index, word, value)) chip.status |= kProgramError | kBlockLocked;
      chip.mode = kStatus;
      chip.busy_reads = kProgramReads;
      return;
    case kEraseSetup:
      chip.mode = kStatus;
      if (command != 0xD0) {
        chip.status |= kEraseError | kProgramError;  // command sequence error
      } else if (!erase_sector(index, word)) {
        chip.status |= kEraseError | kBlockLocked;
      } else {
        chip.busy_reads = kEraseReads;
      }
      return;
    case kUploadSetup:
      // The block status registers fill at once: a read of them may follow
      // straight away.
      chip.mode = kStatus;
      if (command != 0xD0) chip.status |= kEraseError | kProgramError;
      return;
    default:
      break;
  }

  const bool status_registers = part_.protection == ProtectionReport::StatusRegisters;
  switch (command) {
    case 0xFF: chip.mode = kArray; return;
    case 0x90: chip.mode = kIdentifier; return;
    case 0x70: chip.mode = kStatus; return;
    case 0x50: chip.status &= ~kClearedErrors; return;
    case 0x40:
    case 0x10: chip.mode = kProgramSetup; return;
    case 0x20: chip.mode = kEraseSetup; return;
    case 0x97:
      if (status_registers) chip.mode = kUploadSetup;
      return;
    case 0x71:
      if (status_registers) chip.mode = kExtendedStatus;
      return;
    default:
      return;  // not a command of the part: dropped
  }
}

uint16_t FlashModel::load(unsigned chip, uint32_t word) const {
  uint16_t value = 0;
  std::memcpy(&value, array_ + 4 * size_t{word} + 2 * chip, sizeof value);
  return value;
}

void FlashModel::store(unsigned chip, uint32_t word, uint16_t value) {
  std::memcpy(array_ + 4 * size_t{word} + 2 * chip, &value, sizeof value);
}

bool FlashModel::chip_protected(const FlashChipState& chip, uint32_t word) const {
  const uint32_t index = sector_at(2 * word).index;
  return (chip.protect[index / 32] >> (index % 32) & 1) != 0;
}

bool FlashModel::program(unsigned chip, uint32_t word, uint16_t value) {
  if (chip_protected(state_.chips[chip], word)) return false;
  store(chip, word, load(chip, word) & value);
  return true;
}

bool FlashModel::erase_sector(unsigned chip, uint32_t word) {
  if (chip_protected(state_.chips[chip], word)) return false;
  const Sector sector = sector_at(2 * word);
  for (uint32_t w = sector.start / 2; w < (sector.start + sector.size) / 2; ++w) store(chip, w, 0xFFFF);
  return true;
}

void FlashModel::protect(uint32_t offset, bool on) {
  Lock lock(state_.lock);
  const uint32_t index = sector_at(offset % size() / 4 * 2).index;
  for (FlashChipState& chip : state_.chips) {
    uint32_t& bits = chip.protect[index / 32];
    const uint32_t bit = 1u << (index % 32);
    bits = on ? bits | bit : bits & ~bit;
  }
}

bool FlashModel::is_protected(uint32_t offset) const {
  return chip_protected(state_.chips[0], offset % size() / 4);
}

FlashModel::Sector FlashModel::sector_at(uint32_t device_byte) const {
  const uint32_t full_size = part_.sector_size;
  const uint32_t full = device_byte / full_size;
  const uint32_t base = full * full_size;
  if (part_.boot == BootSectors::None) return {full, base, full_size};

  const std::span<const uint32_t> listed = BootEntries(part_.layout);
  const bool bottom = part_.boot == BootSectors::Bottom;
  const uint32_t boot_full = bottom ? 0 : part_.device_size / full_size - 1;
  if (full != boot_full) {
    return {bottom ? full + static_cast<uint32_t>(listed.size()) : full, base, full_size};
  }

  // The sectors of the boot end in address order: at the bottom the listed
  // ones and then the rest; at the top the rest and then the listed ones
  // from the last.
  uint32_t rest = full_size;
  for (uint32_t entry : listed) rest -= entry;
  std::array<uint32_t, std::size(kEight8KBoot) + 1> sizes{};
  size_t count = 0;
  if (!bottom) sizes[count++] = rest;
  for (size_t i = 0; i < listed.size(); ++i) sizes[count++] = listed[bottom ? i : listed.size() - 1 - i];
  if (bottom) sizes[count++] = rest;

  Sector sector{full, base, 0};
  for (size_t i = 0; i < count; ++i, ++sector.index) {
    sector.size = sizes[i];
    if (device_byte < sector.start + sector.size) break;
    sector.start += sector.size;
  }
  return sector;
}

uint32_t FlashModel::sector_count() const {
  const uint32_t full = part_.device_size / part_.sector_size;
  if (part_.boot == BootSectors::None) return full;
  return full + static_cast<uint32_t>(BootEntries(part_.layout).size());
}

}  // namespace varix::sim

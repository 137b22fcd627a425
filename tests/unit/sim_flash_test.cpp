// The simulated flash devices: both command sets with identification,
// programming, erasing and their polling, protection, the sector geometry
// of the boot ends, and the GT-64115 card's slots for flash and EPROM.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "flash_window.h"
#include "test_env.h"
#include "sim/description.h"
#include "sim/machine.h"

namespace varix::sim {
namespace {

using test::FlashPartNamed;
using test::FlashWindow;

constexpr uint32_t K = 1024;
constexpr uint32_t M = 1024 * K;

// A 16-bit command to both devices.
constexpr uint32_t Both(uint16_t x) { return x | uint32_t{x} << 16; }

// Bus words of a device model by word address, as the host reaches them.
struct Bus {
  mmio::Device& device;
  uint64_t base = 0;
  uint32_t read(uint32_t word) { return device.read(base + 4 * uint64_t{word}, 4); }
  void write(uint32_t word, uint32_t value) { device.write(base + 4 * uint64_t{word}, 4, value); }
  // An AMD command after the unlock cycles, at `at`.
  void amd(uint8_t command, uint32_t at = 0x555) {
    write(0x555, Both(0xAA));
    write(0x2AA, Both(0x55));
    write(at, Both(command));
  }
  // Reads until a read differs from `busy` in DQ7 of both halves; the
  // number of reads that showed the operation still running.
  int poll_until_done(uint32_t datum) {
    int busy = 0;
    while (((read(0) ^ datum) & 0x00800080) != 0 && busy < 100) ++busy;
    return busy;
  }
};

TEST(SimFlashAmd, AutoselectShowsIdsAndProtectionUntilReset) {
  FlashWindow flash(FlashPartNamed("29LV400B"));
  flash.model().protect(0x10000);
  Bus bus{flash.model()};
  // The driver unlocks at 0x5555 and 0x2AAA: only the low 11 bits decode.
  bus.write(0x5555, Both(0xAA));
  bus.write(0x2AAA, Both(0x55));
  bus.write(0x5555, Both(0x90));
  EXPECT_EQ(bus.read(0), Both(0x01));
  EXPECT_EQ(bus.read(1), Both(0xBA));
  EXPECT_EQ(bus.read(2), 0u);                  // sector 0 is free
  EXPECT_EQ(bus.read(0x10000 / 4 + 2), Both(1));  // sector 3 is protected
  EXPECT_EQ(bus.read(3), 0u);                  // no extra id
  EXPECT_EQ(flash.model().read(2, 2), 0x01u);  // one device through its half
  bus.write(0, Both(0xF0));
  EXPECT_EQ(bus.read(0), 0xFFFFFFFFu);

  // A command out of sequence also returns the devices to their array.
  bus.write(0x555, Both(0xAA));
  bus.write(0x555, Both(0x90));
  EXPECT_EQ(bus.read(0), 0xFFFFFFFFu);
}

TEST(SimFlashAmd, ProgramPollsOnDq7AndOnlyClearsBits) {
  FlashWindow flash(FlashPartNamed("29F400T"));
  Bus bus{flash.model()};
  const uint32_t datum = 0x123400F0;
  bus.amd(0xA0);
  bus.write(0, datum);
  const uint32_t poll = bus.read(0);
  EXPECT_EQ(poll & 0x00800080, ~datum & 0x00800080);  // DQ7: the datum's complement
  EXPECT_EQ(poll & 0x00200020, 0u);
  EXPECT_EQ(bus.read(0), datum);
  EXPECT_EQ(flash.word(0), datum);

  // Bits that are 0 stay 0: the program fails, DQ5 comes and stays, and
  // only a reset ends it.
  bus.amd(0xA0);
  bus.write(0, 0xFFFF0FFF);
  const uint32_t first = bus.read(0);
  const uint32_t second = bus.read(0);
  EXPECT_EQ(first & 0x00A000A0, 0x00200020u);
  EXPECT_EQ(second & 0x00A000A0, 0x00200020u);
  EXPECT_NE(first & 0x00400040, second & 0x00400040);  // DQ6 toggles
  bus.write(0x555, Both(0xAA));                        // no command while it has failed
  EXPECT_EQ(bus.read(0) & 0x00200020, 0x00200020u);
  bus.write(0, Both(0xF0));
  EXPECT_EQ(bus.read(0), datum & 0xFFFF0FFF);
}

TEST(SimFlashAmd, EraseSetsTheSectorOrTheWholeDeviceButNoProtectedSector) {
  FlashWindow flash(FlashPartNamed("29LV400B"));
  Bus bus{flash.model()};
  std::memset(flash.array(), 0, flash.size());

  // The third boot sector: bus 0xC000 to 0x10000.
  bus.amd(0x80);
  bus.amd(0x30, 0xC000 / 4);
  EXPECT_GT(bus.poll_until_done(0xFFFFFFFF), 0);
  EXPECT_EQ(bus.read(0xC000 / 4), 0xFFFFFFFFu);
  EXPECT_EQ(flash.word(0xC000), 0xFFFFFFFFu);
  EXPECT_EQ(flash.word(0xFFFC), 0xFFFFFFFFu);
  EXPECT_EQ(flash.word(0xBFFC), 0u);
  EXPECT_EQ(flash.word(0x10000), 0u);

  // A protected sector keeps its data through a whole-device erase and
  // takes no program.
  flash.model().protect(0x20000);
  bus.amd(0x80);
  bus.amd(0x10);
  bus.poll_until_done(0xFFFFFFFF);
  EXPECT_EQ(flash.word(0), 0xFFFFFFFFu);
  EXPECT_EQ(flash.word(0x1FFFC), 0xFFFFFFFFu);
  EXPECT_EQ(flash.word(0x20000), 0u);
  EXPECT_EQ(flash.word(0x3FFFC), 0u);
  EXPECT_EQ(flash.word(0x40000), 0xFFFFFFFFu);
  bus.amd(0x80);
  bus.amd(0x30, 0x20000 / 4);
  EXPECT_EQ(bus.read(0x20000 / 4), 0u);  // dropped: the array reads at once
  flash.set_word(0x30000, 0x0000FFFF);
  bus.amd(0xA0);
  bus.write(0x30000 / 4, 0);
  EXPECT_EQ(bus.read(0x30000 / 4), 0x0000FFFFu);
}

TEST(SimFlashIntel, IdentifierProgramEraseAndStatus) {
  FlashWindow flash(FlashPartNamed("28F400B"));
  Bus bus{flash.model()};
  bus.write(0x5555, Both(0x90));
  EXPECT_EQ(bus.read(0), Both(0x89));
  EXPECT_EQ(bus.read(1), Both(0x71));
  bus.write(0, Both(0xFF));
  EXPECT_EQ(bus.read(0), 0xFFFFFFFFu);

  bus.write(4, Both(0x40));
  bus.write(4, 0x0000FFFF);
  EXPECT_EQ(bus.read(4), 0u);  // working
  EXPECT_EQ(bus.read(4), Both(0x80));
  EXPECT_EQ(bus.read(4), Both(0x80));  // the status register until read array
  bus.write(0, Both(0xFF));
  EXPECT_EQ(bus.read(4), 0x0000FFFFu);

  // The fourth sector, bus 0x10000 to 0x40000, erased alone.
  std::memset(flash.array(), 0, flash.size());
  bus.write(0x10000 / 4, Both(0x20));
  bus.write(0x10000 / 4, Both(0xD0));
  EXPECT_EQ(bus.read(0), 0u);
  while (bus.read(0) != Both(0x80)) {
  }
  EXPECT_EQ(flash.word(0x10000), 0xFFFFFFFFu);
  EXPECT_EQ(flash.word(0x3FFFC), 0xFFFFFFFFu);
  EXPECT_EQ(flash.word(0xFFFC), 0u);
  EXPECT_EQ(flash.word(0x40000), 0u);

  // A locked block refuses both, and says so; clear status clears it.
  flash.model().protect(0x40000);
  const struct {
    uint32_t setup, datum, status;
  } refused[] = {{0x40, 0x12345678, 0x92}, {0x20, Both(0xD0), 0xA2}};
  for (const auto& r : refused) {
    bus.write(0x40000 / 4, Both(r.setup));
    bus.write(0x40000 / 4, r.datum);
    uint32_t status = 0;
    while (((status = bus.read(0)) & 0x00800080) == 0) {
    }
    EXPECT_EQ(status, Both(r.status)) << r.setup;
    bus.write(0, Both(0x50));
    EXPECT_EQ(bus.read(0), Both(0x80));
  }
  bus.write(0, Both(0x20));
  bus.write(0, Both(0xFF));  // not the confirm: a sequence error
  EXPECT_EQ(bus.read(0), Both(0xB0));
  bus.write(0, Both(0xFF));
  EXPECT_EQ(flash.word(0x40000), 0u);
}

TEST(SimFlashIntel, BlockStatusRegistersReportTheLock) {
  FlashWindow flash(FlashPartNamed("28F016SU"));
  flash.model().protect(0x20000);
  Bus bus{flash.model()};
  for (uint16_t command : {0xFF, 0x97, 0xD0, 0x71}) bus.write(0, Both(command));
  EXPECT_EQ(bus.read(2), Both(0x80));                   // global status: ready
  EXPECT_EQ(bus.read(1), Both(0xC0));                   // block 0: unlocked
  EXPECT_EQ(bus.read(0x20000 / 4 + 1), Both(0x80));     // block 1: locked
  bus.write(0, Both(0xFF));
  EXPECT_EQ(bus.read(1), 0xFFFFFFFFu);

  // A part without the registers takes neither command.
  FlashWindow plain(FlashPartNamed("28F016SA"));
  Bus other{plain.model()};
  other.write(0, Both(0x71));
  EXPECT_EQ(other.read(1), 0xFFFFFFFFu);
}

TEST(SimFlash, SectorGeometryOfTheBootEnds) {
  const struct {
    const char* part;
    uint32_t byte, index, start, size, count;
  } cases[] = {
      {"29LV160T", 0x10, 0, 0, 0x10000, 35},
      {"29LV160T", 0x1F0000, 31, 0x1F0000, 0x8000, 35},
      {"29LV160T", 0x1F9FFF, 32, 0x1F8000, 0x2000, 35},
      {"29LV160T", 0x1FA000, 33, 0x1FA000, 0x2000, 35},
      {"29LV160T", 0x1FFFFF, 34, 0x1FC000, 0x4000, 35},
      {"29LV160B", 0x3FFF, 0, 0, 0x4000, 35},
      {"29LV160B", 0x4000, 1, 0x4000, 0x2000, 35},
      {"29LV160B", 0x6000, 2, 0x6000, 0x2000, 35},
      {"29LV160B", 0x8000, 3, 0x8000, 0x8000, 35},
      {"29LV160B", 0x10000, 4, 0x10000, 0x10000, 35},
      {"29DL161B", 0xC000, 6, 0xC000, 0x2000, 39},
      {"29DL161B", 0xE000, 7, 0xE000, 0x2000, 39},
      {"29DL161B", 0x10000, 8, 0x10000, 0x10000, 39},
      {"28F160T", 0x1FE000, 38, 0x1FE000, 0x2000, 39},
      {"28F400B", 0x8000, 3, 0x8000, 0x18000, 7},
      {"28F400B", 0x20000, 4, 0x20000, 0x20000, 7},
      {"29LV650", 0x7FFFFF, 127, 0x7F0000, 0x10000, 128},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.part) + " " + std::to_string(c.byte));
    FlashWindow flash(FlashPartNamed(c.part));
    const FlashModel::Sector sector = flash.model().sector_at(c.byte);
    EXPECT_EQ(sector.index, c.index);
    EXPECT_EQ(sector.start, c.start);
    EXPECT_EQ(sector.size, c.size);
    EXPECT_EQ(flash.model().sector_count(), c.count);
  }
}

TEST(SimFlashCard, FlashAndEpromSlotsFollowTheBootDeviceParameters) {
  test::ScopedEnv sim("VARIX_SIM", "gt64115,flash=29F200B,os=hung;tx49,os=hung");
  std::string error;
  Machine* machine = Machine::OpenProcessMachine(&error);
  ASSERT_NE(machine, nullptr) << error;
  Card& card = machine->card(0);
  ASSERT_NE(card.flash(), nullptr);
  EXPECT_EQ(machine->card(1).flash(), nullptr);
  Bus cs20{*card.bar(2).device, 8 * M};
  Bus boot{*card.bar(3).device, 12 * M};

  cs20.amd(0x90);
  EXPECT_EQ(cs20.read(1), Both(0x51));
  EXPECT_EQ(boot.read(1), 0xFFFFFFFFu);  // the EPROM
  cs20.write(0, Both(0xF0));
  cs20.amd(0xA0);
  cs20.write(0x40, 0x5A5A5A5A);
  cs20.poll_until_done(0x5A5A5A5A);
  EXPECT_EQ(card.flash()->array()[0x100], 0x5A);
  EXPECT_EQ(cs20.read(0x40 + 512 * K / 4), 0x5A5A5A5Au);  // 512 K of flash in the 1 M slot

  // Either bit of 0x46C swaps the slots.
  for (uint32_t params : {0x00100000u, 0x00200000u}) {
    card.set_reg(Card::Block::Bridge, gt64115::kBootDeviceParams, params);
    EXPECT_EQ(boot.read(0x40), 0x5A5A5A5Au);
    EXPECT_EQ(cs20.read(0x40), 0xFFFFFFFFu);
  }
}

TEST(SimFlashCard, OnlyPartsThatFitTheWindowAreOffered) {
  MachineDescription description;
  std::string error;
  EXPECT_FALSE(ParseDescription("gt64115,flash=29LV160T", &description, &error));
  EXPECT_NE(error.find("'29LV160T'"), std::string::npos) << error;
  EXPECT_NE(error.find("28F400B"), std::string::npos) << error;
  EXPECT_EQ(error.find("29LV650"), std::string::npos) << error;
}

}  // namespace
}  // namespace varix::sim

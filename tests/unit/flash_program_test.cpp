// The flash driver's erase and program against simulated parts: the
// one-word cache, the head, middle and tail of a byte range, the plan with
// its merges and refusals, the sector geometry, the polls and their
// failures, the erases, and the erase exports on simulated cards.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "firmware/boot.h"
#include "firmware/from/flashrom.h"
#include "flash_window.h"
#include "sim/machine.h"
#include "sim_card.h"
#include "varix/flash.h"

namespace {

using varix::test::DeviceWindow;
using varix::test::FlashPartNamed;
using varix::test::FlashWindow;
using varix::test::MessageBuffer;
using varix::test::OpenFlash;

int Program(flashcookie_t cookie, uint32_t offs, const std::vector<uint8_t>& bytes, int flags = 0) {
  return cookie->dev->devprogrambytes(cookie, offs, bytes.data(), static_cast<unsigned>(bytes.size()),
                                      flags);
}

std::vector<uint8_t> Bytes(const FlashWindow& flash, uint32_t offs, uint32_t nb) {
  auto* array = const_cast<FlashWindow&>(flash).array();
  return {array + offs, array + offs + nb};
}

std::vector<uint8_t> Counting(uint8_t first, uint32_t nb) {
  std::vector<uint8_t> bytes(nb);
  for (uint32_t i = 0; i < nb; ++i) bytes[i] = static_cast<uint8_t>(first + i);
  return bytes;
}

// The lines of a trace that say how a write was split.
std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("put ") || line.find("aligned bytes") != std::string::npos ||
        line.find("tiny cache") != std::string::npos) {
      lines.push_back(line);
    }
  }
  return lines;
}

// An open flash whose protection map is built, so that what a test counts
// is the writes of the operation alone.
flashcookie_t OpenDescribed(FlashWindow& flash) {
  flashcookie_t cookie = OpenFlash(flash.base());
  EXPECT_NE(cookie, nullptr);
  flashinfo info{};
  if (cookie != nullptr) cookie->dev->devinfo(cookie, 0, &info);
  return cookie;
}

TEST(FlashProgram, AShortWriteWaitsInTheCacheUntilAnotherWordIsWritten) {
  FlashWindow flash(FlashPartNamed("29LV400B"));
  flashcookie_t cookie = OpenDescribed(flash);
  MessageBuffer trace;

  const unsigned writes = flash.writes();
  ASSERT_EQ(Program(cookie, 5, {1, 2, 3}), 0);
  EXPECT_EQ(flash.word(4), 0xFFFFFFFFu);
  EXPECT_EQ(flash.writes(), writes);
  ASSERT_EQ(Program(cookie, 0x100, Counting(0x10, 8)), 0);
  EXPECT_EQ(Bytes(flash, 4, 4), (std::vector<uint8_t>{0xFF, 1, 2, 3}));
  EXPECT_EQ(Bytes(flash, 0x100, 8), Counting(0x10, 8));
  EXPECT_EQ(SplitLines(trace.text()),
            (std::vector<std::string>{"fill tiny cache from 0x4", "write 3 bytes to tiny cache offs 0x1",
                                      "flush tiny cache to 0x4", "program 8 aligned bytes to @ 0x100"}));

  // A write without data sends the cached word out; so does the next open.
  ASSERT_EQ(Program(cookie, 0x201, {0x42}), 0);
  ASSERT_EQ(cookie->dev->devprogrambytes(cookie, 0, nullptr, 0, 0), 0);
  EXPECT_EQ(flash.word(0x200), 0xFFFF42FFu);
  ASSERT_EQ(Program(cookie, 0x302, {0x43, 0x44}), 0);
  ASSERT_EQ(OpenFlash(flash.base()), cookie);
  EXPECT_EQ(flash.word(0x300), 0x4443FFFFu);

  // A longer write into the cached word itself takes the cached bytes
  // along and leaves nothing behind to overwrite it later.
  ASSERT_EQ(Program(cookie, 0x401, {0x41}), 0);
  ASSERT_EQ(Program(cookie, 0x402, Counting(0x50, 8)), 0);
  ASSERT_EQ(Program(cookie, 0x500, Counting(0, 8)), 0);
  EXPECT_EQ(Bytes(flash, 0x400, 12),
            (std::vector<uint8_t>{0xFF, 0x41, 0x50, 0x51, 0x52, 0x53, 0x54, 0x55, 0x56, 0x57, 0xFF, 0xFF}));
}

TEST(FlashProgram, ARangeIsSplitIntoHeadMiddleAndTail) {
  const struct {
    uint32_t offs, nb;
    std::vector<std::string> lines;
  } cases[] = {
      {0x1002, 10, {"put 2 bytes at end of line @ 0x1000", "program 8 aligned bytes to @ 0x1004"}},
      {0x2004, 7, {"put 3 bytes to start of line @ 0x2008", "program 4 aligned bytes to @ 0x2004"}},
      {0x3001, 6, {"put 3 bytes at end of line @ 0x3000", "put 3 bytes to start of line @ 0x3004"}},
      {0x4000, 4, {"program 4 aligned bytes to @ 0x4000"}},
  };
  FlashWindow flash(FlashPartNamed("29LV400B"));
  flashcookie_t cookie = OpenDescribed(flash);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.offs);
    MessageBuffer trace;
    ASSERT_EQ(Program(cookie, c.offs, Counting(0x20, c.nb)), 0);
    EXPECT_EQ(SplitLines(trace.text()), c.lines);
    EXPECT_EQ(Bytes(flash, c.offs, c.nb), Counting(0x20, c.nb));
    EXPECT_EQ(flash.array()[c.offs - 1], 0xFF);
    EXPECT_EQ(flash.array()[c.offs + c.nb], 0xFF);
  }
}

TEST(FlashProgram, OnlyDifferingWordsAreWrittenAndClearingBitsNeedsNoErase) {
  FlashWindow flash(FlashPartNamed("29LV400B"));
  for (uint32_t offs = 0x20000; offs < 0x20010; offs += 4) flash.set_word(offs, 0xF0F0F0F0);
  flashcookie_t cookie = OpenDescribed(flash);
  MessageBuffer trace;
  const unsigned writes = flash.writes();
  const std::vector<uint8_t> bytes = {0xF0, 0xF0, 0xF0, 0xF0, 0x00, 0x10, 0x20, 0x30,
                                      0xF0, 0xF0, 0xF0, 0xF0, 0xF0, 0xF0, 0xF0, 0x80};
  ASSERT_EQ(Program(cookie, 0x20000, bytes), 0);
  EXPECT_EQ(Bytes(flash, 0x20000, 16), bytes);
  EXPECT_EQ(flash.writes() - writes, 2u * 4);  // two words: three command cycles and the datum each
  EXPECT_EQ(trace.text().find("erase"), std::string::npos);
  EXPECT_NE(trace.text().find("program 020000-02000f (bank 0 addr 0x8000 emsk 0x0) ...done (0)\n"),
            std::string::npos);
}

TEST(FlashProgram, ABitBackTo1MergesTheSectorOrIsRefused) {
  FlashWindow flash(FlashPartNamed("29LV400B"));
  // Sector 4 of the part, bus 0x20000 to 0x40000, holds a pattern.
  for (uint32_t i = 0x20000; i < 0x40000; ++i) flash.array()[i] = static_cast<uint8_t>(i * 7);
  flash.set_word(0x30000, 0);
  const std::vector<uint8_t> before = Bytes(flash, 0, flash.size());
  flashcookie_t cookie = OpenDescribed(flash);
  const std::vector<uint8_t> word = {0x78, 0x56, 0x34, 0x12};

  const unsigned writes = flash.writes();
  EXPECT_EQ(Program(cookie, 0x30000, word), -3);
  EXPECT_EQ(flash.writes(), writes);
  EXPECT_EQ(Bytes(flash, 0, flash.size()), before);

  MessageBuffer trace;
  ASSERT_EQ(Program(cookie, 0x30000, word, kFromMerge), 0);
  std::vector<uint8_t> expected = before;
  std::memcpy(expected.data() + 0x30000, word.data(), 4);
  EXPECT_EQ(Bytes(flash, 0, flash.size()), expected);
  const std::string text = trace.text();
  const size_t merging = text.find("merging 0x30000-0x30004 into sector at 0x20000-0x40000\n");
  const size_t erasing = text.find("erase sector [col 0-1] at 020000 ...\n");
  EXPECT_NE(merging, std::string::npos);
  EXPECT_NE(erasing, std::string::npos);
  EXPECT_LT(merging, erasing);
}

TEST(FlashProgram, ARangeReachingAProtectedSectorOrBeyondTheFlashWritesNothing) {
  FlashWindow flash(FlashPartNamed("29LV400B"));
  flash.model().protect(0x40000);
  flashcookie_t cookie = OpenDescribed(flash);
  const unsigned writes = flash.writes();
  // Sectors 4 and 5: the first is free and erased, the second protected.
  EXPECT_EQ(Program(cookie, 0x3FFF0, std::vector<uint8_t>(0x20, 0)), -2);
  EXPECT_EQ(Program(cookie, flash.size() - 4, std::vector<uint8_t>(8, 0)), -1);
  EXPECT_EQ(cookie->dev->devprogrambytes(cookie, 0xFFFFFFF0u, "0123456789abcdef0123456789abcdef", 32, 0),
            -1);
  EXPECT_EQ(flash.writes(), writes);
  EXPECT_EQ(flash.word(0x3FFF0), 0xFFFFFFFFu);
}

TEST(FlashProgram, SectorsWithTheirBootSectors) {
  const struct {
    const char* part;
    uint32_t offs;
    int number;
    uint32_t start, size;
  } cases[] = {
      {"29LV160T", 0x0, 0, 0, 0x20000},
      {"29LV160T", 0x3FFFF, 1, 0x20000, 0x20000},
      {"29LV160T", 0x3C1234, 30, 0x3C0000, 0x20000},
      {"29LV160T", 0x3E0000, 31, 0x3E0000, 0x10000},
      {"29LV160T", 0x3F3FFC, 32, 0x3F0000, 0x4000},
      {"29LV160T", 0x3F4000, 33, 0x3F4000, 0x4000},
      {"29LV160T", 0x3FFFFF, 34, 0x3F8000, 0x8000},
      {"29LV160T", 0x400000, -1, 0, 0},
      {"29LV160B", 0x7FFF, 0, 0, 0x8000},
      {"29LV160B", 0x8000, 1, 0x8000, 0x4000},
      {"29LV160B", 0xC000, 2, 0xC000, 0x4000},
      {"29LV160B", 0x10000, 3, 0x10000, 0x10000},
      {"29LV160B", 0x20000, 4, 0x20000, 0x20000},
      {"29LV160B", 0x3FFFFC, 34, 0x3E0000, 0x20000},
      {"29DL161B", 0x1C000, 7, 0x1C000, 0x4000},
      {"29DL161B", 0x20000, 8, 0x20000, 0x20000},
      {"28F160T", 0x3FC000, 38, 0x3FC000, 0x4000},
      {"28F400B", 0x10000, 3, 0x10000, 0x30000},
  };
  std::vector<std::unique_ptr<FlashWindow>> windows;
  std::string open;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.part) + " " + std::to_string(c.offs));
    if (open != c.part) {
      windows.push_back(std::make_unique<FlashWindow>(FlashPartNamed(c.part)));
      ASSERT_NE(OpenFlash(windows.back()->base()), nullptr);
      open = c.part;
    }
    unsigned start = 1;
    unsigned size = 1;
    EXPECT_EQ(findsector(&flash_cookie, c.offs, &start, &size), c.number);
    EXPECT_EQ(start, c.start);
    EXPECT_EQ(size, c.size);
  }
}

// A device that reads one value whatever is written: a part that never
// completes. It counts the reads of each offset.
struct Stuck final : varix::mmio::Device {
  explicit Stuck(uint32_t value) : value(value) {}
  uint32_t read(uint64_t offset, unsigned) override {
    ++reads[offset];
    return value;
  }
  void write(uint64_t, unsigned, uint32_t) override {}
  uint32_t value;
  std::map<uint64_t, unsigned> reads;
};

TEST(FlashProgram, PollFailuresAreReportedAndLeaveThePartReadable) {
  FlashWindow amd(FlashPartNamed("29LV400B"));
  FlashWindow intel(FlashPartNamed("28F400B"));
  amd.model().protect(0x40000);
  intel.model().protect(0x40000);
  amd.set_word(0x100, 0xFFFF0000);
  amd.set_word(0x40000, 0x00FF00FF);
  intel.set_word(0x100, 0);
  const auto amd_program = [&](uint32_t offs, uint32_t value) {
    fromcmd_amdoffs(&flash_cookie, 0, 0, 0, 0xA0, 0, 0);
    mmio_write32(amd.base() + offs, value);
  };
  const auto intel_program = [&](uint32_t offs, uint32_t value) {
    mmio_write32(intel.base() + offs, fromgroup(0x40));
    mmio_write32(intel.base() + offs, value);
  };
  const struct {
    FlashWindow& flash;
    uint32_t offs, value;
    const char* text;  // with the address, the value and the rest of the line
    uint32_t after;    // what the word reads afterwards
  } cases[] = {
      // Only the low half tries to set a bit: it shows DQ5 and then times out.
      {amd, 0x100, 0xFFFF0001, "TIMEOUT @%x (want ffff0001 poll ", 0xFFFF0000},
      // A protected sector drops the program: DQ7 agrees, the data do not.
      {amd, 0x40000, 0x00800080, "POLL ERROR @%x (want 800080 got ff00ff)\n", 0x00FF00FF},
      {intel, 0x40000, 0x12345678, "PROG ERR @%x (want 12345678 poll 920092 got ffffffff)\n", 0xFFFFFFFF},
      {intel, 0x100, 0x0000FFFF, "POLL ERROR @%x (want ffff got 0)\n", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const bool is_amd = &c.flash == &amd;
    ASSERT_NE(OpenFlash(c.flash.base()), nullptr);
    MessageBuffer trace;
    from_pt fp = reinterpret_cast<from_pt>(c.flash.base() + c.offs);
    if (is_amd) {
      amd_program(c.offs, c.value);
      EXPECT_EQ(frompoll_amd(&flash_cookie, fp, c.value, 0), -5);
    } else {
      intel_program(c.offs, c.value);
      EXPECT_EQ(frompoll_ibcs(&flash_cookie, fp, c.value, 0), -5);
    }
    char head[128];
    std::snprintf(head, sizeof head, c.text, fromlow32(fp));
    EXPECT_TRUE(trace.text().starts_with(head)) << trace.text();
    EXPECT_EQ(trace.text().find('\n'), trace.text().size() - 1);  // one line
    EXPECT_EQ(mmio_read32(fp), c.after);
  }

  // A part that neither completes nor reports: the host's bound ends it.
  frompoll_limit_ms = 20;
  Stuck busy(0);
  DeviceWindow window(busy, 4096);
  from_pt fp = reinterpret_cast<from_pt>(window.base());
  MessageBuffer trace;
  EXPECT_EQ(frompoll_amd(&flash_cookie, fp, 0x00800080, 0), -5);
  EXPECT_EQ(frompoll_ibcs(&flash_cookie, fp, 0xFFFFFFFF, 0), -5);
  char lines[256];
  std::snprintf(lines, sizeof lines,
                "TIMEOUT @%x (want 800080 poll 0)\nTIMEOUT @%x (want 800080 poll 0)\n"
                "TIMEOUT @%x (want ffffffff poll 0)\n",
                fromlow32(fp), fromlow32(fp), fromlow32(fp));
  EXPECT_EQ(trace.text(), lines);
}

// Once a poll of a call has run out of time, each further word is still
// tried and reported, with a single read of its status.
TEST(FlashProgram, APartThatNeverCompletesHoldsACallForOnePollsBoundOnly) {
  FlashWindow flash(FlashPartNamed("29LV400B"));
  flashcookie_t cookie = OpenDescribed(flash);
  ASSERT_NE(cookie, nullptr);
  // Commands and polls go to a part whose DQ7 never agrees with a word that
  // holds a 0 in either half; the array still reads erased.
  Stuck busy(0x00800080);
  DeviceWindow window(busy, flash.size());
  flash_cookie.pbase = reinterpret_cast<volatile uint8_t*>(window.base());
  frompoll_limit_ms = 50;
  MessageBuffer trace;

  EXPECT_EQ(Program(cookie, 0x100, std::vector<uint8_t>(64, 0)), -5);
  EXPECT_FALSE(flash_cookie.call_timed_out.has_value());
  EXPECT_GT(busy.reads[0x100], 1u);
  for (uint32_t offs = 0x104; offs < 0x140; offs += 4) EXPECT_EQ(busy.reads[offs], 1u) << offs;
  EXPECT_EQ(busy.reads.size(), 16u);
  size_t timeouts = 0;
  for (size_t at = 0; (at = trace.text().find("TIMEOUT @", at)) != std::string::npos; ++at) ++timeouts;
  EXPECT_EQ(timeouts, 2u * 16);  // one line for each device of each word

  // The next call waits its full bound again, and so does an erase.
  EXPECT_EQ(Program(cookie, 0x200, std::vector<uint8_t>(4, 0)), -5);
  EXPECT_GT(busy.reads[0x200], 1u);
  busy.value = 0;
  EXPECT_EQ(cookie->dev->deverasesector(cookie, 0x20000), -5);
  EXPECT_GT(busy.reads[0x20000], 1u);
  EXPECT_FALSE(flash_cookie.call_timed_out.has_value());
}

// The bound holds for each poll, not for a whole call: a part that
// completes every word in time is never cut short, however little time a
// poll is allowed and however many words the call writes.
TEST(FlashProgram, ASoundPartIsNeverCutShort) {
  FlashWindow flash(FlashPartNamed("29LV400B"));
  flashcookie_t cookie = OpenDescribed(flash);
  ASSERT_NE(cookie, nullptr);
  frompoll_limit_ms = 0;
  std::vector<uint8_t> bytes(0x20000);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7);
  EXPECT_EQ(Program(cookie, 0x10000, bytes), 0);
  EXPECT_EQ(Bytes(flash, 0x10000, static_cast<uint32_t>(bytes.size())), bytes);
}

TEST(FlashProgram, ErasesTheSectorOrTheWholeFlash) {
  FlashWindow amd(FlashPartNamed("29LV400B"));
  FlashWindow intel(FlashPartNamed("28F400B"));
  FlashWindow uniform(FlashPartNamed("28F016SA"));
  for (FlashWindow* flash : {&amd, &intel, &uniform}) std::memset(flash->array(), 0, flash->size());
  amd.model().protect(0x40000);

  flashcookie_t cookie = OpenFlash(amd.base());
  ASSERT_NE(cookie, nullptr);
  EXPECT_EQ(cookie->dev->deverasesector(cookie, 0x9000), 0);  // the second boot sector
  EXPECT_EQ(amd.word(0x8000), 0xFFFFFFFFu);
  EXPECT_EQ(amd.word(0xBFFC), 0xFFFFFFFFu);
  EXPECT_EQ(amd.word(0x7FFC), 0u);
  EXPECT_EQ(amd.word(0xC000), 0u);
  EXPECT_EQ(cookie->dev->deverasesector(cookie, 0x40000), -2);
  EXPECT_EQ(cookie->dev->deverasesector(cookie, amd.size()), -2);
  EXPECT_EQ(cookie->dev->deverasedevice(cookie), 0);  // protection not consulted: the part keeps it
  EXPECT_EQ(amd.word(0), 0xFFFFFFFFu);
  EXPECT_EQ(amd.word(0x40000), 0u);
  EXPECT_EQ(amd.word(flash_cookie.size - 4), 0xFFFFFFFFu);

  cookie = OpenFlash(intel.base());
  ASSERT_NE(cookie, nullptr);
  EXPECT_EQ(cookie->dev->deverasedevice(cookie), -1);
  EXPECT_EQ(intel.word(0), 0u);
  EXPECT_EQ(cookie->dev->deverasesector(cookie, 0x10000), 0);
  EXPECT_EQ(intel.word(0x10000), 0xFFFFFFFFu);
  EXPECT_EQ(intel.word(0x3FFFC), 0xFFFFFFFFu);
  EXPECT_EQ(intel.word(0x40000), 0u);

  // By sector number: sector x device sector size, held by a bus sector.
  EXPECT_EQ(FlashEraseSector(uniform.base(), 3, nullptr), 0);
  EXPECT_EQ(uniform.word(0x1FFFC), 0u);
  EXPECT_EQ(uniform.word(0x20000), 0xFFFFFFFFu);
  EXPECT_EQ(uniform.word(0x3FFFC), 0xFFFFFFFFu);
  EXPECT_EQ(uniform.word(0x40000), 0u);
  // Numbers whose offset would wrap round to sector 0 erase nothing.
  for (int sector : {-1, 0x10000}) {
    SCOPED_TRACE(sector);
    EXPECT_EQ(FlashEraseSector(uniform.base(), sector, nullptr), -2);
    EXPECT_EQ(uniform.word(0), 0u);
  }

  std::vector<uint32_t> ram(0x20000 / 4);
  EXPECT_EQ(FlashEraseDevice(ram.data(), nullptr), FLASH_NOT_FOUND);
  EXPECT_EQ(FlashEraseSector(ram.data(), 0, nullptr), FLASH_NOT_FOUND);
}

TEST(FlashExports, EraseTheFlashOfACard) {
  varix::test::SimCard sim("gt64115,os=hung;gt64115,flash=28F400B,os=hung;tx49,os=hung");
  varix::sim::Machine& machine = *varix::sim::Machine::Process();
  varix::sim::FlashModel& amd = *machine.card(0).flash();
  varix::sim::FlashModel& intel = *machine.card(1).flash();
  std::memset(amd.array(), 0, amd.size());
  std::memset(intel.array(), 0, intel.size());
  char text[VARIX_MSGBUFFER_SIZE];

  // Sector 3 on 64 K device sectors: the bus sector at 0x20000 holds 0x30000.
  EXPECT_EQ(qv_FlashEraseSector(0, 3, text), 0);
  EXPECT_EQ(amd.array()[0x1FFFF], 0);
  EXPECT_EQ(amd.array()[0x20000], 0xFF);
  EXPECT_EQ(amd.array()[0x3FFFF], 0xFF);
  EXPECT_EQ(amd.array()[0x40000], 0);
  EXPECT_EQ(qv_FlashEraseDevice(0, text), 0);
  for (uint32_t offs = 0; offs < amd.size(); offs += 0x1000) ASSERT_EQ(amd.array()[offs], 0xFF) << offs;

  // An Intel-style part has no whole-flash erase: nothing is erased, and
  // the caller learns it.
  EXPECT_EQ(qv_FlashEraseDevice(1, text), FLASH_NO_COMMAND);
  EXPECT_EQ(intel.array()[0], 0);
  EXPECT_EQ(qv_FlashEraseSector(1, 0, text), 0);
  EXPECT_EQ(intel.array()[0], 0xFF);

  // The TX49 card's flash window is its RAM: no part answers there.
  EXPECT_EQ(qv_FlashEraseDevice(2, text), FLASH_NOT_FOUND);
  EXPECT_EQ(qv_FlashEraseDevice(3, text), FLASH_NO_WINDOW);  // no such card
  EXPECT_EQ(qv_FlashEraseSector(-1, 0, text), FLASH_NO_WINDOW);
}

}  // namespace

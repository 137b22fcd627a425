// The flash driver's identification against simulated parts of both
// command sets: the probe with its tables of makers and parts, the one
// cookie of the process, the description of a sector with its protection,
// reading, the board's parts and the trace budget.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "firmware/boot.h"
#include "firmware/from/flashrom.h"
#include "flash_window.h"

namespace {

using varix::test::DeviceWindow;
using varix::test::FlashPartNamed;
using varix::test::FlashWindow;
using varix::test::MessageBuffer;
using varix::test::OpenFlash;

constexpr uint32_t K = 1024;
constexpr uint32_t M = 1024 * K;

TEST(FlashIdentify, FindsThePartByItsIds) {
  const struct {
    const char* part;
    std::optional<uint8_t> maker, xid;  // overrides of the part's ids
    const char* name;                   // null: no part
    uint32_t size, maxssize;
  } cases[] = {
      {"29LV160T", {}, {}, "AMD Am29LV160T", 4 * M, 0x20000},
      {"29LV160T", 0x04, {}, "Fujitsu 29LV160T", 4 * M, 0x20000},
      {"29LV650", {}, {}, "AMD Am29LV650", 16 * M, 0x20000},
      {"29LV651", {}, {}, "AMD Am29LV651", 16 * M, 0x20000},
      {"29LV650", {}, 0x22, nullptr, 0, 0},
      {"29LV160T", 0x37, {}, nullptr, 0, 0},
      {"28F400B", {}, {}, "Intel 28F400B", 1 * M, 0x40000},
      {"28F016SU", {}, {}, "Sharp LH28F016SU", 4 * M, 0x20000},
  };
  // The windows stay until the end, so that every one has an address of
  // its own and is identified afresh.
  std::vector<std::unique_ptr<FlashWindow>> windows;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.part) + " maker " + std::to_string(c.maker.value_or(0)) + " xid " +
                 std::to_string(c.xid.value_or(0)));
    varix::sim::FlashPart part = FlashPartNamed(c.part);
    part.maker = c.maker.value_or(part.maker);
    part.xid = c.xid.value_or(part.xid);
    FlashWindow& flash = *windows.emplace_back(std::make_unique<FlashWindow>(part));
    flashinfo info{};
    ASSERT_EQ(GetFlashCookie(flash.base(), &info), c.name != nullptr ? 1 : 0);
    EXPECT_EQ(FlashCookie != nullptr, c.name != nullptr);
    EXPECT_EQ(flash.model().read(0, 4), 0xFFFFFFFFu);  // left reading its array
    if (c.name == nullptr) continue;
    EXPECT_STREQ(info.name, c.name);
    EXPECT_EQ(info.size, c.size);
    EXPECT_EQ(info.maxssize, c.maxssize);
    EXPECT_EQ(info.unit, 4);
    EXPECT_EQ(info.base, fromlow32(flash.base()));
    EXPECT_EQ(info.mapbase, info.base);
    EXPECT_EQ(info.soffs, 0u);
  }
}

// Answers the autoselect words with fixed values once 0x90 was written,
// and reads erased otherwise.
class ScriptedIds final : public varix::mmio::Device {
 public:
  explicit ScriptedIds(uint32_t man, uint32_t dev) : ids_{man, dev, 0, 0} {}
  uint32_t read(uint64_t offset, unsigned) override {
    return autoselect_ && offset < sizeof ids_ ? ids_[offset / 4] : 0xFFFFFFFF;
  }
  void write(uint64_t, unsigned, uint32_t value) override {
    if ((value & 0xFF) == 0x90) autoselect_ = true;
    if ((value & 0xFF) == 0xF0 || (value & 0xFF) == 0xFF) autoselect_ = false;
  }

 private:
  uint32_t ids_[4];
  bool autoselect_ = false;
};

TEST(FlashIdentify, NoPartWhenTheDevicesDisagreeOrNothingAnswers) {
  MessageBuffer trace;
  ScriptedIds mixed(0x00040001, 0x00C400C4);
  DeviceWindow window(mixed, 0x20000);
  EXPECT_EQ(OpenFlash(window.base()), nullptr);
  char line[160];
  const auto low = [&](uint32_t offset) { return fromlow32(window.base() + offset); };
  std::snprintf(line, sizeof line, "flash probe offs=0: manuf@%x=40001 devid@%x=c400c4 xid@%x=0\n",
                low(0), low(4), low(12));
  EXPECT_EQ(trace.text(), line);

  // Plain memory reads back what the probe wrote, in array mode as well.
  std::vector<uint32_t> ram(0x20000 / 4, 0x12345678);
  EXPECT_EQ(OpenFlash(ram.data()), nullptr);
  EXPECT_EQ(OpenFlash(nullptr), nullptr);

  // A failed probe leaves nothing behind: the next open probes again.
  FlashWindow flash(FlashPartNamed("29LV400B"));
  EXPECT_NE(OpenFlash(flash.base()), nullptr);
}

TEST(FlashIdentify, OneCookieForAWindowAndAFreshProbeForAnother) {
  FlashWindow first(FlashPartNamed("29LV400B"));
  FlashWindow second(FlashPartNamed("28F400T"));
  MessageBuffer trace;
  flashinfo info{};

  ASSERT_EQ(GetFlashCookie(first.base(), &info), 1);
  const flashcookie_t cookie = FlashCookie;
  EXPECT_NE(trace.text().find("flash probe"), std::string::npos);
  std::strcpy(trace.data(), "old text");
  const unsigned writes = first.writes();
  ASSERT_EQ(GetFlashCookie(first.base(), &info), 1);  // no probe: nothing written
  EXPECT_EQ(FlashCookie, cookie);
  EXPECT_EQ(first.writes(), writes);
  EXPECT_EQ(trace.text(), "");  // every open starts a fresh text

  // Another window (another card, or this one mapped afresh) is identified
  // afresh: the cookie never answers for a window it was not opened on.
  ASSERT_EQ(GetFlashCookie(second.base(), &info), 1);
  EXPECT_EQ(FlashCookie, cookie);
  EXPECT_STREQ(info.name, "Intel 28F400T");
  EXPECT_EQ(info.base, fromlow32(second.base()));
  ASSERT_EQ(GetFlashCookie(first.base(), &info), 1);
  EXPECT_STREQ(info.name, "AMD Am29LV400B");
}

TEST(FlashIdentify, DescribesTheSectorOfAnOffsetWithItsProtection) {
  const struct {
    const char* part;
    uint32_t protect;  // a sector the part protects
    uint32_t offs, soffs, ssize;
    int sprot;
  } cases[] = {
      {"29LV160B", 0x20000, 0x20010, 0x20000, 0x20000, 1},
      {"29LV160B", 0x20000, 0x40000, 0x40000, 0x20000, 0},
      {"29LV160B", 0x20000, 0x9000, 0x8000, 0x4000, 0},
      {"29LV160T", 0x3C0000, 0x3DFFFC, 0x3C0000, 0x20000, 1},
      {"29LV160T", 0x3C0000, 0x3F4000, 0x3F4000, 0x4000, 0},
      {"29LV160T", 0x3C0000, 4 * M, 0, 0, 1},  // beyond the flash
      // The parts with block status registers: the register of the
      // sector's own block.
      {"28F016SU", 0x20000, 0x20000, 0x20000, 0x20000, 1},
      {"28F016SU", 0x20000, 0x0, 0x0, 0x20000, 0},
      {"28F016SU", 0x60000, 0x40000, 0x40000, 0x20000, 0},
      {"28F016SU", 0x60000, 0x60000, 0x60000, 0x20000, 1},
      // No protection read: the part keeps it by a pin.
      {"28F400B", 0x40000, 0x40000, 0x40000, 0x40000, 0},
  };
  std::vector<std::unique_ptr<FlashWindow>> windows;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.part) + " " + std::to_string(c.offs));
    FlashWindow& flash = *windows.emplace_back(std::make_unique<FlashWindow>(FlashPartNamed(c.part)));
    flash.model().protect(c.protect);
    flashcookie_t cookie = OpenFlash(flash.base());
    ASSERT_NE(cookie, nullptr);
    flashinfo info{};
    ASSERT_EQ(cookie->dev->devinfo(cookie, c.offs, &info), 0);
    EXPECT_EQ(info.soffs, c.soffs);
    EXPECT_EQ(info.ssize, c.ssize);
    EXPECT_EQ(info.sprot, c.sprot);
    EXPECT_EQ(flash.model().read(0, 4), 0xFFFFFFFFu);
  }
}

TEST(FlashIdentify, ReadsWithinTheFlashOnly) {
  FlashWindow flash(FlashPartNamed("29LV400B"));
  for (uint32_t i = 0; i < 16; ++i) flash.array()[i] = static_cast<uint8_t>(0xA0 + i);
  flash.array()[flash.size() - 1] = 0x5A;
  flashcookie_t cookie = OpenFlash(flash.base());
  ASSERT_NE(cookie, nullptr);
  uint8_t buf[8] = {};
  ASSERT_EQ(cookie->dev->devreadbytes(cookie, 5, buf, 7, 0), 0);
  const uint8_t expected[8] = {0xA5, 0xA6, 0xA7, 0xA8, 0xA9, 0xAA, 0xAB, 0};
  EXPECT_EQ(std::memcmp(buf, expected, sizeof buf), 0);
  ASSERT_EQ(cookie->dev->devreadbytes(cookie, flash.size() - 1, buf, 1, 0), 0);
  EXPECT_EQ(buf[0], 0x5A);

  std::memset(buf, 0x11, sizeof buf);
  EXPECT_EQ(cookie->dev->devreadbytes(cookie, flash.size() - 4, buf, 5, 0), -1);
  EXPECT_EQ(cookie->dev->devreadbytes(cookie, 0xFFFFFFF0u, buf, 0x20, 0), -1);  // no wrap round
  EXPECT_EQ(buf[0], 0x11);
}

TEST(FlashIdentify, TheBoardsFixedParts) {
  const struct {
    const char* part;
    flashpart parts[8];
  } cases[] = {
      {"29LV400B", {{0, 0, 1 * M}, {1, 0, 0x68000}, {2, 0x68000, 0x18000}}},
      {"29LV650", {{0, 0, 16 * M}, {1, 0, 0x68000}, {2, 0x68000, 0x18000}, {}, {0xFF, 0x80000, 16 * M - 0x80000}}},
  };
  std::vector<std::unique_ptr<FlashWindow>> windows;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.part);
    FlashWindow& flash = *windows.emplace_back(std::make_unique<FlashWindow>(FlashPartNamed(c.part)));
    flashcookie_t cookie = OpenFlash(flash.base());
    ASSERT_NE(cookie, nullptr);
    flashparts parts;
    std::memset(parts, 0x5A, sizeof parts);
    ASSERT_EQ(cookie->board->getparts(cookie, &parts), 0);
    for (int i = 0; i < 8; ++i) {
      EXPECT_EQ(parts[i].type, c.parts[i].type) << i;
      EXPECT_EQ(parts[i].offs, c.parts[i].offs) << i;
      EXPECT_EQ(parts[i].size, c.parts[i].size) << i;
    }
    EXPECT_EQ(cookie->board->setparts(cookie, &parts), -1);
  }
}

TEST(FlashIdentify, TheTraceStopsForTheProcessOnceItsBudgetIsSpent) {
  const std::string long_text(300, 'x');
  {
    MessageBuffer trace;
    for (int i = 0; i < 100; ++i) DBG("%s", long_text.c_str());
    // 255 characters a line, while the budget of 10000 stays at 1000 or more.
    const std::string text = trace.text();
    EXPECT_EQ(text.size(), 36u * 255);
    EXPECT_EQ(text.find_first_not_of('x'), std::string::npos);
  }
  MessageBuffer fresh;
  DBG("more\n");
  FlashWindow flash(FlashPartNamed("29LV400B"));
  EXPECT_NE(OpenFlash(flash.base()), nullptr);
  EXPECT_EQ(fresh.text(), "");
}

}  // namespace

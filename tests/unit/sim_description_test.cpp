/*
 * Feeds machine descriptions as text to the parser and compares the resulting card parameters, or
 * the refusal message, with expected values. Cards are separated by semicolons, and a card's
 * options follow its bridge name after commas. Tests of accepted text go through the Parse helper,
 * while the refusal test calls ParseDescription itself because it needs the message. The last test
 * takes the environment route, where no text is given at all.
 */
#include <gtest/gtest.h>

#include <string>

#include "sim/description.h"
#include "sim/flash_parts.h"
#include "test_env.h"

namespace varix::sim {
namespace {

// Sizes are written with an M suffix in the text but held in bytes, so ram=16M must come back as
// 16 * M = 16777216.
constexpr uint32_t M = 1024 * 1024;

// A refusal is recorded as a failure without ending the test, because gtest's fatal assertions
// can't be used in a function that returns a value. The caller then goes on with whatever the
// description holds.
MachineDescription Parse(const std::string& text) {
  MachineDescription description;
  std::string error;
  EXPECT_TRUE(ParseDescription(text, &description, &error)) << text << ": " << error;
  return description;
}

TEST(SimDescription, DefaultsOfEachBridge) {
  MachineDescription d = Parse("gt64115;tx49");
  // Fatal, since the lines below index both cards.
  ASSERT_EQ(d.cards.size(), 2u);
  const CardParams& gt = d.cards[0];
  EXPECT_EQ(gt.bridge, Bridge::Gt64115);
  EXPECT_EQ(gt.subsystem, 0x02015156u);
  EXPECT_EQ(gt.ram_size, 4 * M);
  EXPECT_EQ(gt.os, OsMode::Running);
  EXPECT_EQ(gt.timer_runs, 1u);
  // flash_part is an index into FlashParts(), so comparing the name keeps the test independent of
  // the table's order.
  EXPECT_STREQ(FlashParts()[gt.flash_part].name, "29LV400B");
  EXPECT_EQ(gt.axes, 18u);
  EXPECT_STREQ(gt.osrev, "2.53");
  EXPECT_EQ(gt.sysfile, 0u);
  const CardParams& tx = d.cards[1];
  EXPECT_EQ(tx.bridge, Bridge::Tx49);
  EXPECT_EQ(tx.subsystem, 0x06015156u);
  EXPECT_EQ(tx.ram_size, 16 * M);
  EXPECT_EQ(tx.bank, 2u);
}

TEST(SimDescription, EveryKey) {
  // The two literals join into one text of three cards; the comma ending the first keeps osrev and
  // sysfile apart.
  MachineDescription d = Parse(
      "gt64115,board=quor160,ram=16M,os=hung,timer=stop,flash=28F400B,axes=3,osrev=2.60a,"
      "sysfile=1;tx49,bank=0x7F,board=0x05015156,os=monitor;gt64115,os=hung-always");
  const CardParams& gt = d.cards[0];
  EXPECT_EQ(gt.subsystem, 0x01015156u);
  EXPECT_EQ(gt.ram_size, 16 * M);
  EXPECT_EQ(gt.os, OsMode::Hung);
  EXPECT_EQ(gt.timer_runs, 0u);
  EXPECT_STREQ(FlashParts()[gt.flash_part].name, "28F400B");
  EXPECT_EQ(gt.axes, 3u);
  EXPECT_STREQ(gt.osrev, "2.60a");
  EXPECT_EQ(gt.sysfile, 1u);
  EXPECT_EQ(d.cards[1].bank, 0x7Fu);
  EXPECT_EQ(d.cards[1].subsystem, 0x05015156u);
  EXPECT_EQ(d.cards[1].os, OsMode::Monitor);
  EXPECT_EQ(d.cards[2].os, OsMode::HungAlways);

  // The named boards share the low half 0x5156 and differ in the high half. The last row shows
  // that a hexadecimal number is taken as it stands, even with another low half.
  struct {
    const char* board;
    uint32_t subsystem;
  } boards[] = {{"quor110", 0x02015156}, {"quor120", 0x06015156}, {"quor140", 0x03015156},
                {"quor160", 0x01015156}, {"0x03011234", 0x03011234}};
  for (const auto& b : boards) {
    EXPECT_EQ(Parse(std::string("gt64115,board=") + b.board).cards[0].subsystem, b.subsystem)
        << b.board;
  }
}

TEST(SimDescription, NoneAndAttach) {
  // "none" is a valid machine without cards, unlike the empty text, which is refused.
  MachineDescription none = Parse("none");
  EXPECT_TRUE(none.cards.empty());
  EXPECT_TRUE(none.attach.empty());
  EXPECT_EQ(Parse("attach:bench-1").attach, "bench-1");
}

TEST(SimDescription, PlacesCardsInTheNextFreeSlotFromThree) {
  struct Case {
    const char* text;
    // Expected bus and slot of each card, in the order of the text. In the fourth case slots 3 and
    // 4 are claimed explicitly, so the two unplaced cards get 5 and 6. 127:31 is the highest
    // place, as bus 128 and slot 32 are refused.
    std::vector<std::pair<uint32_t, uint32_t>> places;
  } cases[] = {
      {"gt64115", {{0, 3}}},
      {"gt64115;gt64115;tx49", {{0, 3}, {0, 4}, {0, 5}}},
      {"gt64115@0:3;gt64115@0:9;tx49@1:2", {{0, 3}, {0, 9}, {1, 2}}},
      // A placed card keeps its slot even when it comes later.
      {"gt64115;gt64115@0:3;tx49@0:4;gt64115", {{0, 5}, {0, 3}, {0, 4}, {0, 6}}},
      {"tx49@127:31", {{127, 31}}},
  };
  for (const Case& c : cases) {
    MachineDescription d = Parse(c.text);
    ASSERT_EQ(d.cards.size(), c.places.size()) << c.text;
    for (size_t i = 0; i < d.cards.size(); ++i) {
      EXPECT_EQ(d.cards[i].bus, c.places[i].first) << c.text << " card " << i;
      EXPECT_EQ(d.cards[i].slot, c.places[i].second) << c.text << " card " << i;
    }
  }
}

TEST(SimDescription, RefusesMalformedValuesNamingKeyAndValue) {
  struct Case {
    const char* text;
    // Fragments leave the rest of the wording free to change. Card numbers in messages count from
    // 1, so the trailing semicolon in "gt64115;" is reported as card 2.
    std::vector<const char*> said;  // each must appear in the message
  } cases[] = {
      {"", {"empty"}},
      {"gt6411", {"card 1", "gt6411"}},
      {"gt64115@0:32", {"gt64115@0:32", "slot 32"}},
      {"gt64115@128:3", {"gt64115@128:3", "bus 128"}},
      {"gt64115@0", {"gt64115@0", "@bus:slot"}},
      {"gt64115@a:3", {"gt64115@a:3"}},
      {"gt64115@0:3;tx49@0:3", {"cards 1 and 2", "slot 3"}},
      {"gt64115,ram=8M", {"'ram'", "'8M'", "4M or 16M"}},
      {"gt64115,ram=4M,ram=16M", {"'ram'", "'16M'", "twice"}},
      {"gt64115,colour=red", {"'colour'", "'red'", "unknown key"}},
      {"gt64115,ram", {"'ram'", "key=value"}},
      {"gt64115,board=quor999",
       {"'board'", "'quor999'", "quor110, quor120, quor140 or quor160 or 0xSSSSVVVV"}},
      {"gt64115,board=0x5156", {"'board'", "'0x5156'"}},
      {"gt64115,os=sleeping", {"'os'", "'sleeping'"}},
      {"gt64115,timer=fast", {"'timer'", "'fast'"}},
      {"tx49,bank=256", {"'bank'", "'256'"}},
      {"gt64115,bank=2", {"'bank'", "'2'", "tx49"}},
      {"gt64115,flash=29LV999", {"'flash'", "'29LV999'", "29LV400B"}},
      {"tx49,flash=29LV400B", {"'flash'", "'29LV400B'"}},
      {"gt64115,axes=0", {"'axes'", "'0'"}},
      {"gt64115,axes=19", {"'axes'", "'19'"}},
      {"gt64115,osrev=2 53", {"'osrev'", "'2 53'"}},
      {"gt64115,osrev=", {"'osrev'"}},
      {"gt64115,sysfile=2", {"'sysfile'", "'2'"}},
      {"gt64115;tx49,axes=x", {"card 2", "'axes'", "'x'"}},
      {"gt64115;", {"card 2"}},
      {"attach:", {"attach"}},
      {"attach:a/b", {"'a/b'"}},
      {"gt64115;gt64115;gt64115;gt64115;gt64115;gt64115;gt64115;gt64115;gt64115;gt64115;"
       "gt64115;gt64115;gt64115;gt64115;gt64115;gt64115;gt64115",
       {"17 cards", "16"}},
  };
  for (const Case& c : cases) {
    // Fresh for each case, so a message left by the previous one can't satisfy the checks.
    MachineDescription d;
    std::string error;
    EXPECT_FALSE(ParseDescription(c.text, &d, &error)) << c.text;
    EXPECT_TRUE(error.starts_with("VARIX_SIM")) << error;
    for (const char* piece : c.said) {
      EXPECT_NE(error.find(piece), std::string::npos) << "'" << c.text << "' gave: " << error;
    }
  }
}

TEST(SimDescription, UnsetMeansOneDefaultCard) {
  // Without this, a VARIX_SIM set in the shell that runs the tests would decide the result.
  test::ScopedEnv unset("VARIX_SIM", std::nullopt);
  MachineDescription d;
  std::string error;
  ASSERT_TRUE(DescriptionFromEnvironment(&d, &error)) << error;
  ASSERT_EQ(d.cards.size(), 1u);
  EXPECT_EQ(d.cards[0].bridge, Bridge::Gt64115);
  EXPECT_EQ(d.cards[0].subsystem, 0x02015156u);
  EXPECT_EQ(d.cards[0].os, OsMode::Running);
  EXPECT_EQ(d.cards[0].slot, 3u);
}

}  // namespace
}  // namespace varix::sim

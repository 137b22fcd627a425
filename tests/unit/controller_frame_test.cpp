// The command frame: which card a command acts on, and that it touches no
// card memory when it may not (no card, no mailbox, the card's mutex held
// elsewhere).
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "card/quorio.h"
#include "card_player.h"
#include "held_card_mutex.h"
#include "controller/frame.h"
#include "controller/quorsrvr.h"
#include "sim_card.h"
#include "test_env.h"
#include "varix/varix.h"

namespace {

using varix::test::CardPlayer;
using varix::test::LinkStream;
using varix::test::SimCard;
using varix::test::TempDir;

constexpr auto kNoRequest = std::chrono::milliseconds(200);

TSRP Record(int an) {
  TSRP t;
  std::memset(&t, 0x22, sizeof t);
  t.an = an;
  return t;
}

// Runs the commands of every family that can run on a card it cannot reach,
// and checks what each reports.
void ExpectCommandsDoNothing(const std::string& file) {
  TSRP t = Record(3);
  const TSRP before = t;
  wrjac(&t);
  rdjac(&t);
  rdap(&t);
  uf(&t);
  shp(&t);
  Dummy();
  EXPECT_EQ(std::memcmp(&t, &before, sizeof t), 0);
  EXPECT_EQ(rdaxstb(3, 4), -4);
  double value = 1.0;
  EXPECT_EQ(rddpoffset(3, &value), -4);
  EXPECT_EQ(value, 0.0);
  EXPECT_EQ(wrdvoffset(3, &value), -4);
  std::vector<char> name(file.begin(), file.end());
  name.push_back('\0');
  EXPECT_EQ(txbf(name.data()), 23);
  EXPECT_EQ(txbf2(name.data()), 23);
  // The fast reads find no block: 0.
  rdrp(&t);
  EXPECT_EQ(double{t.rp}, 0.0);
  value = 1.0;
  EXPECT_EQ(rdpeaux(3, &value), 0);
  EXPECT_EQ(value, 0.0);
}

TEST(ControllerFrame, CommandsBeforeAnyStartupReachNoCard) {
  TempDir dir;
  ExpectCommandsDoNothing(dir.write("system.dat", std::string(64, 'x')));
}

TEST(ControllerFrame, CommandsOnACardWithoutMailboxLeaveItsMemoryAlone) {
  TempDir dir;
  const std::string file = dir.write("system.dat", std::string(64, 'x'));
  SimCard sim("tx49,bank=1,os=hung");
  ASSERT_EQ(sim.open_result(), 39);
  const size_t size = qv_GetDevSizeRAM(sim.number());
  ASSERT_GT(size, 0u);
  const std::vector<char> before(sim.window(), sim.window() + size);
  ExpectCommandsDoNothing(file);
  EXPECT_EQ(std::memcmp(before.data(), sim.window(), size), 0);
}

// Another thread holds the card's mutex past the frame's 5000 ms, or until
// the test releases it.
class HeldCardMutex : public varix::test::HeldCardMutex {};

// A link command and a fast read give up on the mutex side by side: the
// command leaves the mailbox alone and reports a time-out, the read leaves
// its target alone.
TEST_F(HeldCardMutex, CommandsThatGiveUpLeaveTheCardAndTheirTargetsAlone) {
  CardPlayer player(sim.mailbox());
  player.Script(RDSTPOFF, LinkStream::Reply().Double(3.0));
  TSRP t = Record(1);
  const TSRP before = t;
  std::thread read([&] { rdrp(&t); });
  double value = 1.0;
  EXPECT_EQ(rddpoffset(1, &value), -4);
  read.join();
  EXPECT_EQ(value, 0.0);
  EXPECT_FALSE(player.WaitForRequests(1, kNoRequest));
  EXPECT_EQ(std::memcmp(&t, &before, sizeof t), 0);
}

// A fast read takes its block's address, then waits for the mutex, while
// the holder closes the card: the block is gone, the read gives 0.
TEST_F(HeldCardMutex, AFastReadWaitingWhileTheCardIsClosedReadsZero) {
  GDC* block = nullptr;
  qvMXI_GetpGDC(sim.number(), 2, &block);
  ASSERT_NE(block, nullptr);
  block->rp = 1000.0;
  block->aqp_rp.ival = 4.0;
  TSRP t = Record(2);
  std::thread reader([&] { rdrp(&t); });
  std::this_thread::sleep_for(kNoRequest);  // time to reach the wait
  Release([&] { qv_CloseMiniPortDriver(sim.number()); });
  reader.join();
  EXPECT_EQ(double{t.rp}, 0.0);
}

TEST(ControllerFrame, SendsTheAxisListWithItsFlagsAndClearsThemInTheCallersList) {
  SimCard sim("gt64115,os=hung");
  CardPlayer player(sim.mailbox());
  using namespace varix::controller;
  AS as{};
  as.unoa = static_cast<int32_t>(0x80000002u);
  as.san[0] = 5;
  as.san[1] = 6;
  as.san[2] = 99;  // the index word
  command(send(AT(&as), D(1.5)), MLA, Mode::Post);
  ASSERT_TRUE(player.WaitForRequests(1));
  const auto expected = LinkStream::Request()
                            .Long(static_cast<int32_t>(0x80000002u))
                            .Long(5)
                            .Long(6)
                            .Long(99)
                            .Double(1.5)
                            .bytes();
  EXPECT_EQ(player.Requests()[0].Head(expected.size()), expected);
  EXPECT_EQ(as.unoa, 2);
}

TEST(ControllerFrame, CommandsGoToTheSelectedCard) {
  SimCard sim("gt64115,os=hung;gt64115,os=hung");
  ASSERT_EQ(qv_SelectPciCard(1), 0);
  ASSERT_EQ(qvMXI_Open(1), 0);
  CardPlayer first(sim.mailbox());
  CardPlayer second(CardObject(1)->pMxiDev);
  NrQuors = 2;

  TSRP t = Record(4);
  ASSERT_EQ(CardSelect(1), 1);
  wrjac(&t);
  ASSERT_TRUE(second.WaitForRequests(1));
  EXPECT_EQ(second.Requests()[0].opcode, WRJAC);
  ASSERT_EQ(CardSelect(0), 0);
  wrjvl(&t);
  ASSERT_TRUE(first.WaitForRequests(1));
  EXPECT_EQ(first.Requests()[0].opcode, WRJVL);
  EXPECT_EQ(second.Requests().size(), 1u);
}

TEST(ControllerFrame, CardSelectAcceptsOnlyCardsFoundAndFallsBackToCardZero) {
  const struct {
    int found, asked, result, selected;
  } cases[] = {
      {0, 0, -1, 0},  // before any start-up
      {1, 0, 0, 0},  {1, 1, -1, 0}, {3, 2, 2, 2},
      {3, 3, -1, 0}, {3, -1, -1, 0}, {8, 7, 7, 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.found << " found, " << c.asked << " asked");
    NrQuors = c.found;
    SetSelectedCard(5);
    EXPECT_EQ(CardSelect(c.asked), c.result);
    EXPECT_EQ(SelectedCard(), c.selected);
  }
}

}  // namespace

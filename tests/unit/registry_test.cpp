// The card registry: search, selection, open and close on simulated machines,
// the library entry, the kit driver's version and the kit error report.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "card/quorio.h"
#include "controller/quorsrvr.h"
#include "card/reports.h"
#include "platform/kit/kit.h"
#include "kit_text.h"
#include "test_env.h"
#include "varix/varix.h"

namespace {

using varix::test::KitText;
using varix::test::MsgBoxCapture;
using varix::test::MsgRecord;
using varix::test::ScopedEnv;

// Runs the card registry against machines that the VARIX_SIM text describes, and checks return
// codes, object pointers, the open flags and the captured reports after each step. Opening the
// driver sets `loaded`; a search also sets MiniPortDriverOpened and fills the eight slots of
// VarixCard, and later selections and closes work on those slots. All of this is state of the
// process, so one test would see what another leaves open. The fixture therefore closes everything
// after each test, and tests that change the report switch, GLBCARDNR or a card's mutex put them
// back themselves.
const MsgRecord kBeep{"beep", "", ""};

int Search(int* found) { return varix::controller::FindControllerCards(found); }

// Copies the pointers, so a copy taken earlier still shows which slots changed. After a close, the
// pointers in an old copy are only good for comparing.
std::vector<PciCard*> Objects() { return {VarixCard, VarixCard + kMaxCards}; }

class Registry : public testing::Test {
 protected:
  // Runs even when an ASSERT leaves the test body early. The body's locals, ScopedEnv among them,
  // are already gone by then.
  ~Registry() override { qv_CloseMiniPortDriver(-1); }
};

TEST_F(Registry, SearchCreatesEightObjectsOnceUntilTheClose) {
  ScopedEnv sim("VARIX_SIM", "gt64115@0:3;gt64115@0:9;tx49@1:2");
  int found = -1;
  EXPECT_EQ(Search(&found), 0);
  EXPECT_EQ(found, 3);
  EXPECT_EQ(PciCardsFound, 3);
  EXPECT_EQ(MiniPortDriverOpened, 1);
  EXPECT_EQ(loaded, 1);
  const std::vector<PciCard*> first = Objects();
  // Three cards are found, yet all eight slots get an object; slots 3 to 7 hold objects without a
  // card.
  for (PciCard* card : first) EXPECT_NE(card, nullptr);

  // A second search finds the driver open: same count, no new object.
  found = -1;
  EXPECT_EQ(Search(&found), 0);
  EXPECT_EQ(found, 3);
  EXPECT_EQ(Objects(), first);

  // Closing one card leaves the others and the driver.
  qv_CloseMiniPortDriver(1);
  EXPECT_EQ(VarixCard[1], nullptr);
  EXPECT_EQ(VarixCard[0], first[0]);
  EXPECT_EQ(VarixCard[2], first[2]);
  EXPECT_EQ(MiniPortDriverOpened, 1);
  // The driver is still open, so this search does not refill slot 1; only a search after a full
  // close creates objects again.
  EXPECT_EQ(Search(&found), 0);
  EXPECT_EQ(VarixCard[1], nullptr);

  qv_CloseMiniPortDriver(-1);
  EXPECT_EQ(Objects(), std::vector<PciCard*>(kMaxCards, nullptr));
  EXPECT_EQ(MiniPortDriverOpened, 0);
  EXPECT_EQ(loaded, 0);

  // A new search opens the driver again and finds the same cards.
  EXPECT_EQ(Search(&found), 0);
  EXPECT_EQ(found, 3);
  // Slots follow the order of the description: the tx49 is its third entry and so lands in slot 2.
  EXPECT_EQ(VarixCard[2]->GetPciBridgeType(), TX49Bridge);
}

TEST_F(Registry, SearchWithoutCardsAnswers31AndBeepsWhileReportsAreOn) {
  ScopedEnv sim("VARIX_SIM", "none");
  MsgBoxCapture capture;
  int found = -1;
  EXPECT_EQ(Search(&found), 31);
  EXPECT_EQ(found, 0);
  // Finding no card is not a failure to open: the driver opened, so the objects exist.
  for (PciCard* card : Objects()) ASSERT_NE(card, nullptr);
  EXPECT_EQ(capture.records(), std::vector<MsgRecord>{kBeep});

  MsgToScreen(0);
  // The code stays 31 with reports off; the list compared below still holds only the first
  // search's beep.
  EXPECT_EQ(Search(&found), 31);
  MsgToScreen(1);
  EXPECT_EQ(capture.records(), std::vector<MsgRecord>{kBeep});
}

TEST_F(Registry, DriverThatCannotOpenAnswers34WithoutObjects) {
  ScopedEnv sim("VARIX_SIM", "gt64115,board=nonsense");
  MsgBoxCapture capture;
  int found = -1;
  EXPECT_EQ(Search(&found), 34);
  EXPECT_EQ(found, 0);
  EXPECT_EQ(qv_OpenMiniPortDriver(), 0);
  EXPECT_EQ(MiniPortDriverOpened, 0);
  EXPECT_EQ(Objects(), std::vector<PciCard*>(kMaxCards, nullptr));
  EXPECT_EQ(qv_SelectPciCard(0), 34);
  // One beep in total for the search, the open and the selection, though all three failed.
  EXPECT_EQ(capture.records(), std::vector<MsgRecord>{kBeep});
}

TEST_F(Registry, OpeningTheDriverAloneCreatesNothingAndTheSearchReusesIt) {
  ScopedEnv sim("VARIX_SIM", "tx49");
  EXPECT_EQ(qv_SelectPciCard(0), 34);
  EXPECT_EQ(qv_OpenMiniPortDriver(), 1);
  EXPECT_EQ(loaded, 1);
  // This flag stays 0 because no search has run; `loaded` alone tells that the driver is open.
  EXPECT_EQ(MiniPortDriverOpened, 0);
  EXPECT_EQ(VarixCard[0], nullptr);
  int found = -1;
  EXPECT_EQ(Search(&found), 0);
  EXPECT_EQ(found, 1);
}

TEST_F(Registry, SelectAndOpenEachCard) {
  ScopedEnv sim("VARIX_SIM", "gt64115,os=hung;tx49,os=hung");
  int found = -1;
  ASSERT_EQ(Search(&found), 0);
  // Codes 38 and 39 are the ones InitQuorErrorReport shows as "Access not possible!" and "no
  // mailbox interface!". A number without an object gets the same pair as an object without a
  // card, and -1 does not mean every card here as it does for the close.
  struct Case {
    int card;
    int select, open;
  };
  const Case cases[] = {
      {0, 0, 0},    // GT-64115
      {1, 0, 0},    // TX49
      {2, 38, 39},  // an object without a card
      {8, 38, 39},  // no object at all
      {-1, 38, 39},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.card);
    EXPECT_EQ(qv_SelectPciCard(c.card), c.select);
    EXPECT_EQ(qvMXI_Open(c.card), c.open);
  }
  // Both mailbox pointers outlast the failed calls for 2, 8 and -1 that came after them.
  EXPECT_NE(VarixCard[0]->pMxiDev, nullptr);
  EXPECT_NE(VarixCard[1]->pMxiDev, nullptr);
}

TEST_F(Registry, CardNumbersWithoutAnObjectAreHarmless) {
  ScopedEnv sim("VARIX_SIM", "gt64115");
  qv_CloseMiniPortDriver(8);  // before any search: nothing is open
  int found = -1;
  ASSERT_EQ(Search(&found), 0);
  // -1 is left out because it would close every card and the driver.
  for (int number : {-2, 8, 100}) {
    SCOPED_TRACE(number);
    qv_CloseMiniPortDriver(number);
    EXPECT_EQ(qv_GetHwBoardType(number), BT_UNKNOWNBOARD);
    EXPECT_EQ(CardObject(number), nullptr);
  }
  EXPECT_EQ(MiniPortDriverOpened, 1);
  qv_CloseMiniPortDriver(0);
  EXPECT_EQ(CardObject(0), nullptr);
  EXPECT_EQ(qv_GetHwBoardType(0), BT_UNKNOWNBOARD);
  // The answer is 38, not 34: the driver is still open after its only real card was closed, and
  // just this slot is empty.
  EXPECT_EQ(qv_SelectPciCard(0), 38);
  EXPECT_NE(CardObject(1), nullptr);
}

TEST_F(Registry, CloseLeavesTheObjectToTheCommandThatHoldsTheCardMutex) {
  ScopedEnv sim("VARIX_SIM", "gt64115,os=hung");
  int found = -1;
  ASSERT_EQ(Search(&found), 0);
  // The process number keeps test processes that run side by side from sharing one named mutex.
  const std::string name = "VarixRegistryClose" + std::to_string(getpid());
  varix::os::NamedMutex* mutex = varix::os::NamedMutex::Create(name.c_str());
  ASSERT_NE(mutex, nullptr);
  SetCardMutex(0, mutex);

  // This thread plays a command in progress on card 0.
  ASSERT_TRUE(varix::os::Owns(mutex->WaitFor(0)));
  PciCard* const card = CardObject(0);
  std::atomic<bool> closed{false};
  std::thread closer([&] {
    qv_CloseMiniPortDriver(0);
    closed = true;
  });
  // Gives the closer time to reach its wait. On a slow machine the closer may not have started,
  // which can hide an early close but cannot fail a correct one.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(closed);
  EXPECT_EQ(CardObject(0), card);
  EXPECT_EQ(card->GetBoardType(), BT_QUOR110);  // still a live object
  // Must come before the join: the closer waits for this mutex, and this thread would be waiting
  // for the closer.
  mutex->Release();
  closer.join();
  EXPECT_EQ(CardObject(0), nullptr);

  // The registry lets go of the mutex before its name is removed.
  SetCardMutex(0, nullptr);
  varix::os::NamedMutex::Remove(name.c_str());
}

TEST_F(Registry, LibraryEntryAnswersOneAndDetachClosesEverything) {
  ScopedEnv sim("VARIX_SIM", "gt64115");
  // The reasons follow the numbering of the Windows DllMain: 1 is process attach, 2 and 3 are
  // thread attach and detach, and 0, used below, is process detach. Only 0 is expected to close
  // anything.
  for (uint32_t reason : {1u, 2u, 3u}) EXPECT_EQ(DllEntryPoint(nullptr, reason, nullptr), 1);
  int found = -1;
  ASSERT_EQ(Search(&found), 0);
  EXPECT_EQ(DllEntryPoint(nullptr, 0, nullptr), 1);
  EXPECT_EQ(MiniPortDriverOpened, 0);
  EXPECT_EQ(loaded, 0);
  EXPECT_EQ(Objects(), std::vector<PciCard*>(kMaxCards, nullptr));
  // Unloading again, with nothing open, closes nothing.
  EXPECT_EQ(DllEntryPoint(nullptr, 0, nullptr), 1);
}

TEST_F(Registry, AttachAfterASearchLetsTheNextSearchStartAfresh) {
  ScopedEnv sim("VARIX_SIM", "gt64115");
  int found = -1;
  ASSERT_EQ(Search(&found), 0);
  ASSERT_EQ(qv_SelectPciCard(0), 0);
  // Valid until the next search, which replaces the objects left from before the attach; the
  // window check below therefore comes before that search.
  PciCard* old = VarixCard[0];
  EXPECT_EQ(DllEntryPoint(nullptr, 1, nullptr), 1);
  // The objects stay, but a selection now only forgets their windows.
  EXPECT_EQ(VarixCard[0], old);
  // The same call answered 0 before the attach. Now the registry reads as closed, so it answers 34
  // and clears the object's window pointers.
  EXPECT_EQ(qv_SelectPciCard(0), 34);
  EXPECT_EQ(old->K5Devices.pApp[0], nullptr);
  EXPECT_EQ(Search(&found), 0);
  EXPECT_EQ(found, 1);
  EXPECT_EQ(qv_SelectPciCard(0), 0);
}

TEST_F(Registry, WepShowsItsStatusMessage) {
  MsgBoxCapture capture;
  EXPECT_EQ(WEP(0), 1);
  EXPECT_EQ(capture.records(),
            (std::vector<MsgRecord>{{"box", "VARIX status message", "WEP()"}}));
}

TEST_F(Registry, DriverVersionIsTheKitsAndTheCardMutexIsGivenBack) {
  ScopedEnv sim("VARIX_SIM", "gt64115");
  ASSERT_EQ(qv_OpenMiniPortDriver(), 1);
  uint32_t version = 0;
  ASSERT_EQ(KS_getDriverVersion(&version), KS_OK);
  EXPECT_EQ(qvKS_Version(), version);

  const std::string name = "VarixRegistryTest" + std::to_string(getpid());
  varix::os::NamedMutex* mutex = varix::os::NamedMutex::Create(name.c_str());
  ASSERT_NE(mutex, nullptr);
  // rdDriverVersion takes the mutex of the card that GLBCARDNR names, so card 0 is chosen to match
  // the slot filled next.
  GLBCARDNR = 0;
  QuorMutex[0] = mutex;
  EXPECT_EQ(rdDriverVersion(), version);
  QuorMutex[0] = nullptr;
  // Another thread gets the mutex at once: the version read released it.
  bool obtained = false;
  // Tried from a second thread because a mutex that its holder may take again would not show a
  // missing release to this one. WaitFor(0) does not wait, and the join makes `obtained` ready to
  // read.
  std::thread([&] {
    obtained = varix::os::Owns(mutex->WaitFor(0));
    if (obtained) mutex->Release();
  }).join();
  EXPECT_TRUE(obtained);
  varix::os::NamedMutex::Remove(name.c_str());

  GLBCARDNR = 9;  // no mutex outside the eight cards
  EXPECT_EQ(rdDriverVersion(), version);
  GLBCARDNR = 0;
}

// Relies on the fixture having closed the driver after the test before.
TEST_F(Registry, VersionOfAClosedDriverIsZero) { EXPECT_EQ(qvKS_Version(), 0u); }

TEST_F(Registry, KitErrorReportByteForByteAndCutTo255Characters) {
  MsgBoxCapture capture;
  // The literal is split because a hex escape takes every hex digit that follows: the "Ca" of
  // "Caption" would become part of \xBB.
  msgError(5, "\xBB" "Caption" "\xAB", "Failure %d at 0x%x", 7, 0xCF8);
  char expected[256];
  std::snprintf(expected, sizeof expected, "Failure 7 at 0xcf8.\nERROR = 00000005 ('%s').",
                KitText(5).c_str());
  const std::string longText(400, 'x');
  // The code is printed as eight hex digits, so -1 appears as ffffffff.
  msgError(-1, "cap", "%s", longText.c_str());
  MsgToScreen(0);
  msgError(5, "hidden", "never shown");
  MsgToScreen(1);

  const std::vector<MsgRecord> records = capture.records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0], (MsgRecord{"box", "\xBB" "Caption" "\xAB", expected}));
  // The formatted text is cut to 255 characters, and so is the report made of it.
  const std::string report =
      std::string(255, 'x') + ".\nERROR = ffffffff ('" + KitText(-1) + "').";
  // The 255 x's already fill the limit, so the full stop, the error line and the kit's text are
  // all cut off.
  EXPECT_EQ(records[1].text, report.substr(0, 255));
}

TEST_F(Registry, FailingDriverCloseIsReportedAndTheDriverCountsAsClosed) {
  // The kit closed behind the registry's back: its close fails.
  ScopedEnv sim("VARIX_SIM", "gt64115");
  ASSERT_EQ(qv_OpenMiniPortDriver(), 1);
  ASSERT_EQ(KS_closeDriver(), KS_OK);
  // A second direct close yields the code that qvKS_Close is about to meet, so the expected report
  // needs no fixed number.
  const Error error = KS_closeDriver();
  ASSERT_NE(error, KS_OK);
  MsgBoxCapture capture;
  qvKS_Close();
  // The flag drops although the close failed; otherwise the registry would go on treating a closed
  // kit as open.
  EXPECT_EQ(loaded, 0);
  char expected[256];
  std::snprintf(expected, sizeof expected,
                "Error while closing tholm-Driver.\nERROR = %08x ('%s').",
                static_cast<unsigned>(error), KitText(error).c_str());
  EXPECT_EQ(capture.records(),
            (std::vector<MsgRecord>{{"box", "tholm: \xBB" "closeDriver" "\xAB", expected}}));
}

}  // namespace

// Controller start-up with the test playing the card's operating system:
// the probe, the information record, the revision table, the system file
// and the reading of every axis.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "card/quorio.h"
#include "card_player.h"
#include "sim_card.h"
#include "test_env.h"
#include "varix/varix.h"

namespace {

using varix::test::Answer;
using varix::test::CardPlayer;
using varix::test::LinkStream;
using varix::test::MsgBoxCapture;
using varix::test::MsgRecord;
using varix::test::ScopedEnv;
using varix::test::SimCard;
using varix::test::TempDir;

// The null-record test waits this long for a request that must not come, so a passing run spends
// the whole 200 ms.
constexpr auto kNoRequest = std::chrono::milliseconds(200);

TOSI Tosi(const char* revision, int axes, int sysfile_loaded) {
  TOSI tosi;
  // Clearing the whole record, padding included, lets a test compare it with memcmp. It also
  // leaves a final zero behind the text, since strncpy copies at most one byte less than the field
  // holds.
  std::memset(&tosi, 0, sizeof tosi);
  std::strncpy(tosi.revision, revision, sizeof tosi.revision - 1);
  tosi.Number_Axis = axes;
  tosi.SysFile_Loaded = sysfile_loaded;
  return tosi;
}

// The record the card answers for axis `an`.
TSRP CardRecord(int an) {
  TSRP t;
  // Zeroed first so that whole records compare byte for byte. The values depend on the axis: axis
  // 3 gets jac 103.0 and mcp 1003, so a record stored at the wrong index shows up.
  std::memset(&t, 0, sizeof t);
  t.an = an;
  t.jac = 100.0 + an;
  t.mcp = 1000 + an;
  return t;
}

// Application records before start-up: everything but `an` must survive
// unless the card's record replaces it.
void Fill(TSRP (&tsrp)[VARIX_MAX_AXES]) { std::memset(tsrp, 0x5A, sizeof tsrp); }

// From axis `first` on, start-up only numbered the records.
void ExpectNumberedOnly(const TSRP (&tsrp)[VARIX_MAX_AXES], int first) {
  // Works only on records that went through Fill first: each must still hold 0x5A in every byte
  // outside `an`. With `first` = 2, records 0 and 1 are left unchecked.
  TSRP numbered;
  std::memset(&numbered, 0x5A, sizeof numbered);
  for (int an = first; an < VARIX_MAX_AXES; ++an) {
    numbered.an = an;
    EXPECT_EQ(std::memcmp(&tsrp[an], &numbered, sizeof numbered), 0) << "axis " << an;
  }
}

class Startup : public ::testing::Test {
 protected:
  // The directory starts out empty, so a start-up finds no system.dat there unless a test writes
  // one.
  void SetUp() override { ASSERT_EQ(::chdir(cwd_.path().c_str()), 0); }
  // Runs before the members are destroyed, so the process no longer stands in cwd_ when that goes
  // away.
  void TearDown() override { std::filesystem::current_path("/"); }

  // The card answers the probe (by default) and GETTOSI with `tosi`, then
  // `records` RDAP requests with the card's records for axes 0, 1, ...
  void PlayCard(const TOSI& tosi, int records) {
    // Scripts queue up per opcode, so a test calls PlayCard again before each further start-up. A
    // script no request took stays queued and would answer a later one.
    player_.Script(GETTOSI, LinkStream::Reply().Block(&tosi, sizeof tosi, 4));
    for (int an = 0; an < records; ++an) {
      const TSRP record = CardRecord(an);
      // The reply section begins at mailbox offset 130908, which is 4 past a multiple of 8. A
      // record aligned to 8 therefore starts 4 bytes into the section, while the TOSI above,
      // aligned to 4, starts at its first byte.
      player_.Script(RDAP, LinkStream::Reply().Block(&record, sizeof record, 8));
    }
  }
  // Gives the requests in order of arrival, counted from the start of the test. Tests with several
  // start-ups therefore compare with an earlier count.
  std::vector<varix::test::Request> Requests(int32_t opcode) const {
    std::vector<varix::test::Request> out;
    for (auto& r : player_.Requests())
      if (r.opcode == opcode) out.push_back(r);
    return out;
  }

  // The order matters: members are destroyed from last to first, so the player joins its thread
  // while the machine and its mailbox still exist.
  TempDir cwd_;
  SimCard sim_{"gt64115,os=hung"};
  CardPlayer player_{sim_.mailbox()};
};

TEST_F(Startup, InitQuorSystemReadsEveryAxisTheCardRunsUpTo18) {
  // The card claims 20 axes but only 18 records are scripted. The request count of 18 below proves
  // that start-up stops at the limit of its record array.
  PlayCard(Tosi("OS QUOR-110 V2.53", 20, 1), 18);
  TSRP tsrp[VARIX_MAX_AXES];
  Fill(tsrp);
  EXPECT_EQ(InitQuorSystem(tsrp), 0);
  const auto reads = Requests(RDAP);
  ASSERT_EQ(reads.size(), 18u);
  for (int an = 0; an < VARIX_MAX_AXES; ++an) {
    EXPECT_EQ(reads[an].LongAt(0), an);
    const TSRP expected = CardRecord(an);
    EXPECT_EQ(std::memcmp(&tsrp[an], &expected, sizeof expected), 0) << "axis " << an;
  }
  // The card mutex exists from now on, and later start-ups keep it.
  varix::os::NamedMutex* const mutex = CardMutex(0);
  EXPECT_NE(mutex, nullptr);
  // With 0 axes reported, the second start-up asks for no axis record, so none is scripted.
  PlayCard(Tosi("OS QUOR-110 V2.53", 0, 1), 0);
  TOSI tosi;
  EXPECT_EQ(quorinit(&tosi), 0);
  EXPECT_EQ(CardMutex(0), mutex);
}

TEST_F(Startup, OnlyTheAxesTheCardReportsAreRead) {
  PlayCard(Tosi("OS QUOR-140 V2.53", 2, 1), 2);
  TSRP tsrp[VARIX_MAX_AXES];
  Fill(tsrp);
  EXPECT_EQ(InitQuorSystem(tsrp), 0);
  EXPECT_EQ(Requests(RDAP).size(), 2u);
  ExpectNumberedOnly(tsrp, 2);
}

TEST_F(Startup, ARecordForAnotherAxisFailsOnlyTheCheckingStartup) {
  const TSRP wrong = CardRecord(7);
  // Every request without a script now gets the record of axis 7. The probe gets it too, but its
  // result word is still its own opcode, so it succeeds.
  player_.SetDefault(Answer::With(LinkStream::Reply().Block(&wrong, sizeof wrong, 8)));
  const TOSI running = Tosi("OS QUOR-110 V2.53", 3, 1);
  TSRP tsrp[VARIX_MAX_AXES];
  TOSI tosi;
  int board = 0;
  // The check does not depend on a place for the board type.
  for (int* board_type : {&board, static_cast<int*>(nullptr)}) {
    SCOPED_TRACE(board_type != nullptr ? "with a board type" : "without a board type");
    const size_t reads = Requests(RDAP).size();
    player_.Script(GETTOSI, LinkStream::Reply().Block(&running, sizeof running, 4));
    EXPECT_EQ(InitQuorSystem3(tsrp, &tosi, 768, nullptr, board_type), 34);
    // The card reports 3 axes, yet only one more read arrives: the first record with the wrong
    // number ends the start-up.
    EXPECT_EQ(Requests(RDAP).size(), reads + 1);
  }
  // The board type was already reported when the axis check failed with 34.
  EXPECT_EQ(board, BT_QUOR110);

  player_.Script(GETTOSI, LinkStream::Reply().Block(&running, sizeof running, 4));
  // This start-up takes the same wrong record for axis 0 without comparing its number.
  EXPECT_EQ(InitQuorSystem(tsrp), 0);
  EXPECT_EQ(tsrp[0].an, 7);  // the card's number stays
}

// Without the records it fills, a start-up does nothing and returns -4; an
// out-parameter it only reports into may be null.
TEST_F(Startup, NullRecordsStopAStartupBeforeItBegins) {
  TSRP tsrp[VARIX_MAX_AXES];
  Fill(tsrp);
  TOSI tosi;
  int board = 0, cards = -1;
  EXPECT_EQ(quorinit(nullptr), -4);
  EXPECT_EQ(quorinit2(nullptr, 768), -4);
  EXPECT_EQ(quorinit3(nullptr, 768, &board), -4);
  EXPECT_EQ(InitQuorSystem(nullptr), -4);
  EXPECT_EQ(InitQuorSystem2(nullptr, 768, nullptr), -4);
  EXPECT_EQ(InitQuorSystem3(nullptr, &tosi, 768, nullptr, &board), -4);
  EXPECT_EQ(InitQuorSystem3(tsrp, nullptr, 768, nullptr, &board), -4);
  EXPECT_EQ(InitQuorSystem4(tsrp, nullptr, 768, nullptr, &board, &cards), -4);
  // No call got as far as writing the board type, not even those that had a valid place for it.
  EXPECT_EQ(board, 0);
  TSRP untouched[VARIX_MAX_AXES];
  Fill(untouched);
  EXPECT_EQ(std::memcmp(tsrp, untouched, sizeof tsrp), 0);  // not even numbered
  // The player has recorded nothing so far in this test, so waiting for one request catches even a
  // probe.
  EXPECT_FALSE(player_.WaitForRequests(1, kNoRequest));
  // A start-up that goes ahead creates the mutex, so its absence shows that all these calls
  // stopped earlier.
  EXPECT_EQ(CardMutex(0), nullptr);

  PlayCard(Tosi("OS QUOR-140 V2.53", 1, 1), 1);
  EXPECT_EQ(InitQuorSystem4(tsrp, &tosi, 768, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(Requests(RDAP).size(), 1u);
  // quorinit3 takes no axis records, so none is scripted although the card reports one axis.
  PlayCard(Tosi("OS QUOR-140 V2.53", 1, 1), 0);
  EXPECT_EQ(quorinit3(&tosi, 768, nullptr), 0);
}

TEST_F(Startup, TheSystemFileIsSentOnlyWhenTheCardHasNone) {
  // Loaded: not even a missing system.dat is noticed.
  const ScopedEnv path("PATH", cwd_.path());
  PlayCard(Tosi("OS QUOR-110 V2.53", 1, 1), 1);
  TSRP tsrp[VARIX_MAX_AXES];
  EXPECT_EQ(InitQuorSystem(tsrp), 0);
  EXPECT_TRUE(Requests(TXBF).empty());

  // With SysFile_Loaded at 0 the file is needed, but the working directory and PATH both name the
  // same empty directory, hence 20.
  PlayCard(Tosi("OS QUOR-110 V2.53", 1, 0), 1);
  EXPECT_EQ(InitQuorSystem(tsrp), 20);

  // The name differs from system.dat, so the file can be found only through the name passed in.
  const std::string file = cwd_.write("machine.sys", "parameters");
  PlayCard(Tosi("OS QUOR-110 V2.53", 1, 0), 1);
  // The long in the reply is the card's verdict on the file: 0 accepts it, and another value, such
  // as 22 below, becomes the result of the start-up.
  player_.Script(TXBF, LinkStream::Reply().Long(0));
  // The parameter is a plain char pointer, so it gets a writable copy with its own final zero.
  std::vector<char> name(file.begin(), file.end());
  name.push_back('\0');
  EXPECT_EQ(InitQuorSystem2(tsrp, 768, name.data()), 0);
  const auto sent = Requests(TXBF);
  ASSERT_EQ(sent.size(), 1u);
  // The request holds a 4-byte length followed by the contents: "parameters" has 10 characters,
  // which fill bytes 4 to 13.
  EXPECT_EQ(sent[0].LongAt(0), 10);
  EXPECT_EQ(std::string(sent[0].bytes.begin() + 4, sent[0].bytes.begin() + 14), "parameters");

  // The card refuses the file: its code, and no axis is read.
  const size_t reads = Requests(RDAP).size();
  PlayCard(Tosi("OS QUOR-110 V2.53", 1, 0), 0);
  player_.Script(TXBF, LinkStream::Reply().Long(22));
  EXPECT_EQ(InitQuorSystem2(tsrp, 768, name.data()), 22);
  EXPECT_EQ(Requests(RDAP).size(), reads);
}

TEST_F(Startup, InitQuorSystem4ReportsTheCardsFoundAlsoOnFailure) {
  PlayCard(Tosi("OS QUOR-110 V2.53 beta", 1, 1), 0);
  TSRP tsrp[VARIX_MAX_AXES];
  TOSI tosi;
  // Starting at -1 proves that the count of 1 was written by the start-up that failed.
  int board = 0, cards = -1;
  EXPECT_EQ(InitQuorSystem4(tsrp, &tosi, 768, nullptr, &board, &cards), 33);
  EXPECT_EQ(cards, 1);
  EXPECT_STREQ(tosi.revision, "OS QUOR-110 V2.53 beta");
}

TEST_F(Startup, CardSelectOfACardNotFoundSelectsCardZero) {
  PlayCard(Tosi("OS QUOR-110 V2.53", 0, 1), 0);
  TOSI tosi;
  ASSERT_EQ(quorinit(&tosi), 0);
  SetSelectedCard(0);
  // The machine has a single card, so 1 is the first number not found.
  EXPECT_EQ(CardSelect(1), -1);
  EXPECT_EQ(SelectedCard(), 0);
  EXPECT_EQ(CardSelect(0), 0);
}

// The revision decides the board type that InitQuorSystem3 reports,
// whatever the PCI ids say; any other text is refused with 33.
struct RevisionCase {
  // Becomes part of the test's name, so it must be unique and hold only letters, digits and
  // underscores.
  const char* name;
  const char* board;  // the card's PCI identity
  const char* revision;
  int result;
  // Expected for refused revisions too, where it follows from `board` instead.
  int board_type;
};

// GoogleTest calls this to show the parameter; without it, a failure would print the bytes of the
// struct.
void PrintTo(const RevisionCase& c, std::ostream* os) { *os << c.revision; }

// Does not build on Startup, because each case needs a machine with its own PCI identity.
class StartupRevision : public ::testing::TestWithParam<RevisionCase> {};

TEST_P(StartupRevision, DecidesTheBoardType) {
  const RevisionCase& c = GetParam();
  SimCard sim(std::string("gt64115,os=hung,board=") + c.board);
  CardPlayer player(sim.mailbox());
  const TOSI reported = Tosi(c.revision, 1, 1);
  player.Script(GETTOSI, LinkStream::Reply().Block(&reported, sizeof reported, 4));
  const TSRP record = CardRecord(0);
  // A refused revision leaves this script unused, which does no harm because each case has its own
  // player.
  player.Script(RDAP, LinkStream::Reply().Block(&record, sizeof record, 8));
  TSRP tsrp[VARIX_MAX_AXES];
  TOSI tosi;
  int board = -1;
  EXPECT_EQ(InitQuorSystem3(tsrp, &tosi, 768, nullptr, &board), c.result);
  EXPECT_EQ(board, c.board_type);
  // The caller gets the card's record unchanged even when its revision is refused.
  EXPECT_EQ(std::memcmp(&tosi, &reported, sizeof tosi), 0);
}

// In Quor120OnA110Card the two sources disagree, and the revision wins with BT_QUOR120. The
// refused texts are one character too long, a different version and one digit short, so only the
// exact text passes.
INSTANTIATE_TEST_SUITE_P(
    Table, StartupRevision,
    ::testing::Values(RevisionCase{"Quor110", "quor110", "OS QUOR-110 V2.53", 0, BT_QUOR110},
                      RevisionCase{"Quor120OnA110Card", "quor110", "OS QUOR-120 V2.53", 0, BT_QUOR120},
                      RevisionCase{"Quor140", "quor140", "OS QUOR-140 V2.53", 0, BT_QUOR140},
                      RevisionCase{"Quor160", "quor160", "OS QUOR-160 V2.53", 0, BT_QUOR160},
                      // Refused: the hardware's board type stays.
                      RevisionCase{"TrailingCharacters", "quor110", "OS QUOR-110 V2.53x", 33, BT_QUOR110},
                      RevisionCase{"OtherVersion", "quor140", "OS QUOR-140 V2.54", 33, BT_QUOR140},
                      RevisionCase{"UnknownBoard", "0x12345156", "OS QUOR-110 V2.5", 33, BT_UNKNOWNBOARD}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(StartupFailure, ACardWhoseSystemDoesNotAnswerGives32AndAZeroRecord) {
  // No player runs here and the card's system is hung, so nobody takes the probe.
  SimCard sim("gt64115,os=hung");
  TOSI tosi;
  std::memset(&tosi, 0x5A, sizeof tosi);
  EXPECT_EQ(quorinit(&tosi), 32);
  const TOSI zero{};
  EXPECT_EQ(std::memcmp(&tosi, &zero, sizeof tosi), 0);

  TSRP tsrp[VARIX_MAX_AXES];
  Fill(tsrp);
  EXPECT_EQ(InitQuorSystem(tsrp), 32);
  // All records are numbered even though no axis could be read.
  ExpectNumberedOnly(tsrp, 0);
}

// Start-up creates the mutex of the card it starts, whether the card's
// system answers or not, one for each card.
TEST(StartupFailure, EachStartedCardGetsItsOwnMutex) {
  SimCard sim("gt64115,os=hung;gt64115,os=hung");
  TOSI tosi;
  EXPECT_EQ(quorinit(&tosi), 32);
  EXPECT_NE(CardMutex(0), nullptr);
  EXPECT_EQ(CardMutex(1), nullptr);
  ASSERT_EQ(CardSelect(1), 1);
  EXPECT_EQ(quorinit(&tosi), 32);
  EXPECT_NE(CardMutex(1), nullptr);
  EXPECT_NE(CardMutex(0), CardMutex(1));
}

TEST(StartupFailure, AFailedSearchIsShownWhileMessageBoxesAreOn) {
  const ScopedEnv machine("VARIX_SIM", "none");
  const MsgBoxCapture boxes;
  TOSI tosi;
  int board = 0;
  TSRP tsrp[VARIX_MAX_AXES];
  EXPECT_EQ(InitQuorSystem3(tsrp, &tosi, 768, nullptr, &board), 31);
  EXPECT_EQ(board, 60);
  const std::vector<MsgRecord> shown = boxes.records();
  // A failure gives two records, the beep before the box. The text names quorinit2() although the
  // test calls InitQuorSystem3.
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[0].kind, "beep");
  EXPECT_EQ(shown[1], (MsgRecord{"box", "Varix error message",
                                 "OpenLink() failed in quorinit2(): Error = 31!"}));

  MsgToScreen(0);
  EXPECT_EQ(quorinit(&tosi), 31);
  // The capture keeps adding up, so an unchanged count of 2 means that neither a beep nor a box
  // came.
  EXPECT_EQ(boxes.records().size(), 2u);
  // Message boxes are switched by a plain call that no object undoes, so the test turns them on
  // again for the tests after it.
  MsgToScreen(1);
}

}  // namespace

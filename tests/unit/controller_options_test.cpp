// The option commands, the InterBus commands, the cam-table downloads and
// the scanner ring, with the test playing the card: the descriptors and
// values the card receives, the answers it gives, and what reaches card RAM
// and the caller's buffer.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "card_player.h"
#include "controller/iec1131.h"
#include "inc/atinterface.h"
#include "inc/scaninterface.h"
#include "sim_card.h"
#include "varix/options.h"
#include "varix/varix.h"

namespace {

using varix::test::Answer;
using varix::test::CardPlayer;
using varix::test::LinkStream;
using varix::test::Request;
using varix::test::SimCard;

constexpr int32_t kCardHandle = 0x4711;
constexpr int kTripped = 50000;  // the link's poll limit
constexpr int32_t kOk = OPTION_SUCCESS;

// The card's answers to an option read and an option write.
LinkStream ReadAnswer(int32_t value, int32_t result = kOk) {
  return LinkStream::Reply().Long(kCardHandle).Long(value).Long(result);
}
LinkStream WriteAnswer(int32_t result = kOk) {
  return LinkStream::Reply().Long(kCardHandle).Long(result);
}

OptionDescriptorObject Descriptor(uint32_t access) {
  return {0, access, ATDataDoubleWord, CanOpenBus, 5, 0x6040, 2};
}

// One option command as the card received it: the descriptor and, for
// writes, the 32-bit value after it.
struct Step {
  int32_t opcode;
  uint32_t access, bus, device, index, subindex;
  int32_t value;
  bool operator==(const Step&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Step& s) {
  return os << "{op " << s.opcode << " access " << s.access << " bus " << s.bus << " device "
            << s.device << " index " << s.index << " sub " << s.subindex << " value " << s.value
            << "}";
}

Step StepOf(const Request& r) {
  return {r.opcode,      static_cast<uint32_t>(r.LongAt(4)),  static_cast<uint32_t>(r.LongAt(12)),
          static_cast<uint32_t>(r.LongAt(16)), static_cast<uint32_t>(r.LongAt(20)),
          static_cast<uint32_t>(r.LongAt(24)), r.opcode == OPTION_WRITE_INT ? r.LongAt(28) : 0};
}

// The scanner's and the cam tables' commands as the library sends them.
Step ScanRead(uint32_t index) {
  return {OPTION_READ_INT, ATAccessInput, ScannerBus, 0, index, 0, 0};
}
Step ScanTaken(int32_t bytes) {
  return {OPTION_WRITE_INT, ATAccessOutput, ScannerBus, 0, F_SCAN_FREEBUFFER, 0, bytes};
}
Step CamRead(uint32_t table, uint32_t function) {
  return {OPTION_READ_INT, ATAccessInput, ElCamBus, 1, table, function, 0};
}
Step CamWritten(uint32_t table, int32_t entries) {
  return {OPTION_WRITE_INT, ATAccessOutput, ElCamBus, 1, table, 21, entries};
}

class CardFixture {
 protected:
  SimCard sim{"gt64115,os=hung"};
  std::unique_ptr<CardPlayer> playing = std::make_unique<CardPlayer>(sim.mailbox());
  CardPlayer& player = *playing;

  // A fresh player for the next case of a table, with no requests yet.
  CardPlayer& Replay() {
    playing.reset();
    playing = std::make_unique<CardPlayer>(sim.mailbox());
    return *playing;
  }
  std::vector<Step> Steps() const {
    std::vector<Step> steps;
    for (const Request& r : playing->Requests()) steps.push_back(StepOf(r));
    return steps;
  }
  bool NoTraffic() const { return !playing->WaitForRequests(1, std::chrono::milliseconds(100)); }

  // Card RAM at an offset, and the card's own address of it.
  char* Ram(uint32_t offset) const { return sim.window() + offset; }
  static int32_t CardAddress(uint32_t offset) { return static_cast<int32_t>(0x80000000u + offset); }
  int64_t Limit() const { return int64_t{qv_GetDevSizeRAM(sim.number())} - 64; }
};

// --- The single commands, row by row -------------------------------------

struct Args {
  OptionDescriptorObject od;
  int32_t value;
  double real;
  char block[16];
};

Args Sample() {
  Args a;
  std::memset(&a, 0, sizeof a);
  a.od = Descriptor(ATAccessInputOutput);
  a.od.Handle = 9;
  a.value = -123456;
  a.real = 6.25;
  return a;
}

struct Row {
  std::string name;
  int32_t opcode;
  std::function<int(Args&)> call;
  LinkStream request;                 // what the card must receive
  LinkStream reply;                   // what it answers
  std::function<void(Args&)> replied; // what the answer changes in the arguments
  int result;
};

std::vector<Row> Rows() {
  const Args a = Sample();
  const char bytes[6] = {1, 2, 3, 4, 5, 6};
  const auto handle = [](Args& x) { x.od.Handle = kCardHandle; };
  return {
      {"wrOptionInt", OPTION_WRITE_INT, [](Args& x) { return wrOptionInt(&x.od, &x.value); },
       LinkStream::Request().Block(&a.od, 28, 4).Long(a.value), WriteAnswer(kOk), handle, kOk},
      {"rdOptionInt", OPTION_READ_INT, [](Args& x) { return rdOptionInt(&x.od, &x.value); },
       LinkStream::Request().Block(&a.od, 28, 4), ReadAnswer(77, 5),
       [handle](Args& x) { handle(x); x.value = 77; }, 5},
      // The double after the descriptor starts at 32.
      {"wrOptionDbl", OPTION_WRITE_DBL, [](Args& x) { return wrOptionDbl(&x.od, &x.real); },
       LinkStream::Request().Block(&a.od, 28, 4).Double(a.real), WriteAnswer(kOk), handle, kOk},
      {"rdOptionDbl", OPTION_READ_DBL, [](Args& x) { return rdOptionDbl(&x.od, &x.real); },
       LinkStream::Request().Block(&a.od, 28, 4),
       LinkStream::Reply().Long(kCardHandle).Double(-1.5).Long(kOk),
       [handle](Args& x) { handle(x); x.real = -1.5; }, kOk},
      // Only the handle word crosses.
      {"freeOptionHandle", OPTION_FREE_HANDLE, [](Args& x) { return freeOptionHandle(&x.od); },
       LinkStream::Request().Long(9), LinkStream::Reply().Long(0).Long(kOk),
       [](Args& x) { x.od.Handle = 0; }, kOk},
      {"chkIbsOption", IBS_CHK_PRESENT, [](Args&) { return chkIbsOption(); }, LinkStream::Request(),
       LinkStream::Reply().Long(1), [](Args&) {}, 1},
      {"rdIbsActCfg", IBS_RD_CFG, [](Args& x) { return rdIbsActCfg(x.block); },
       LinkStream::Request(), LinkStream::Reply().Long(6).Block(bytes, 6, 4),
       [bytes](Args& x) { std::memcpy(x.block, bytes, 6); }, 6},
      {"rdIbsActDiag", IBS_RD_DIAG, [](Args& x) { return rdIbsActDiag(x.block); },
       LinkStream::Request(), LinkStream::Reply().Long(6).Block(bytes, 6, 4),
       [bytes](Args& x) { std::memcpy(x.block, bytes, 6); }, 6},
  };
}

void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

class OptionCommand : public CardFixture, public ::testing::TestWithParam<Row> {};

TEST_P(OptionCommand, SendsItsRequestAndReadsItsAnswer) {
  const Row& row = GetParam();
  player.Script(row.opcode, row.reply);
  Args args = Sample();
  Args expected = args;
  row.replied(expected);
  EXPECT_EQ(row.call(args), row.result);
  const auto requests = player.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].opcode, row.opcode);
  // The request and nothing after it.
  std::vector<uint8_t> bytes = row.request.bytes();
  bytes.resize(bytes.size() + 16, 0);
  EXPECT_EQ(requests[0].Head(bytes.size()), bytes);
  EXPECT_EQ(std::memcmp(&args, &expected, sizeof args), 0);
}

INSTANTIATE_TEST_SUITE_P(Rows, OptionCommand, ::testing::ValuesIn(Rows()),
                         [](const auto& info) { return info.param.name; });

class Options : public CardFixture, public ::testing::Test {};

// A direction the access type forbids: 16, no traffic, the descriptor as
// it was. Access types 0 and 3 pass both ways; the handle is freed whatever
// the access type.
TEST_F(Options, AccessTypeDecidesTheDirection) {
  const struct {
    const char* name;
    uint32_t forbidden;
    std::function<int(OptionDescriptorObject*)> call;
  } commands[] = {
      {"wrOptionInt", ATAccessInput, [](auto* od) { int v = 1; return wrOptionInt(od, &v); }},
      {"wrOptionDbl", ATAccessInput, [](auto* od) { double v = 1; return wrOptionDbl(od, &v); }},
      {"rdOptionInt", ATAccessOutput, [](auto* od) { int v = 1; return rdOptionInt(od, &v); }},
      {"rdOptionDbl", ATAccessOutput, [](auto* od) { double v = 1; return rdOptionDbl(od, &v); }},
      {"freeOptionHandle", 99, [](auto* od) { return freeOptionHandle(od); }},
  };
  size_t sent = 0;
  for (uint32_t access : {ATAccessNone, ATAccessInput, ATAccessOutput, ATAccessInputOutput}) {
    for (const auto& c : commands) {
      SCOPED_TRACE(std::string(c.name) + " on access type " + std::to_string(access));
      OptionDescriptorObject od = Descriptor(access);
      const OptionDescriptorObject before = od;
      const int result = c.call(&od);
      if (access == c.forbidden) {
        EXPECT_EQ(result, OPTION_WRONG_DIRECTION);
        EXPECT_EQ(std::memcmp(&od, &before, sizeof od), 0);
      } else {
        ++sent;
      }
      EXPECT_EQ(player.Requests().size(), sent);
    }
  }
}

// A write that gets no answer in time: 256, nothing read back, and the wait
// counter cleared so that the next command waits afresh. A read in the same
// situation takes what the reply section still holds.
TEST_F(Options, ATimedOutWriteReadsNothingAndClearsTheCounter) {
  const int32_t stale[3] = {kCardHandle, 99, 17};
  std::memcpy(sim.mailbox()->RxSection.buffer, stale, sizeof stale);
  // The counter one short of its limit, and a command word that ends the
  // pointer reset's wait without clearing it: the post's wait fails at once.
  const auto about_to_trip = [&] {
    std::atomic_ref<int32_t>(sim.mailbox()->TxSection.command).store(-2);
    sim.card().FatalAccessErrors = kTripped - 1;
  };

  player.Script(OPTION_WRITE_INT, Answer::TakeOnly());
  about_to_trip();
  OptionDescriptorObject od = Descriptor(ATAccessOutput);
  od.Handle = 5;
  int value = 1;
  EXPECT_EQ(wrOptionInt(&od, &value), OPTION_WRITE_TIMED_OUT);
  EXPECT_EQ(od.Handle, 5u);
  EXPECT_EQ(sim.card().FatalAccessErrors, 0);

  ASSERT_TRUE(player.WaitForRequests(1));
  player.Script(OPTION_READ_INT, Answer::TakeOnly());
  about_to_trip();
  od.AccessType = ATAccessInput;
  EXPECT_EQ(rdOptionInt(&od, &value), 17);
  EXPECT_EQ(od.Handle, static_cast<uint32_t>(kCardHandle));
  EXPECT_EQ(value, 99);
  EXPECT_GE(sim.card().FatalAccessErrors, kTripped);
}

TEST_F(Options, NullArgumentsSendNothing) {
  OptionDescriptorObject od = Descriptor(ATAccessInputOutput);
  int value = 0;
  double real = 0;
  const int results[] = {
      wrOptionInt(nullptr, &value), wrOptionInt(&od, nullptr), rdOptionInt(nullptr, &value),
      rdOptionInt(&od, nullptr),    wrOptionDbl(nullptr, &real), wrOptionDbl(&od, nullptr),
      rdOptionDbl(nullptr, &real),  rdOptionDbl(&od, nullptr),   freeOptionHandle(nullptr),
      rdIbsActCfg(nullptr),         rdIbsActDiag(nullptr),       wrElCamTable32(nullptr, 8, 1),
      wrElCamTable64(nullptr, 16, 1), rdScannerBuffer(nullptr, 100),
  };
  for (int result : results) EXPECT_EQ(result, -4);
  EXPECT_TRUE(NoTraffic());
}

// The InterBus blocks: a count the reply cannot hold is not copied; a
// negative count claims no bytes and comes back as the card gave it.
TEST_F(Options, InterBusCountsOutsideTheReplyAreNotCopied) {
  const struct {
    int32_t count;
    int result;
    bool copied;
  } cases[] = {{10236, 10236, true}, {10237, -1, false}, {-7, -7, false}, {0, 0, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.count);
    std::vector<char> data(10236, 'd');
    LinkStream answer = LinkStream::Reply().Long(c.count);
    if (c.copied) answer.Block(data.data(), static_cast<size_t>(c.count), 4);
    player.Script(IBS_RD_CFG, answer);
    std::vector<char> buffer(10240, 'x');
    EXPECT_EQ(rdIbsActCfg(buffer.data()), c.result);
    EXPECT_EQ(buffer[0], c.copied ? 'd' : 'x');
    EXPECT_EQ(buffer[10235], c.copied ? 'd' : 'x');
    EXPECT_EQ(buffer[10236], 'x');
  }
}

TEST_F(Options, ScannerValuesAreReturnedWhateverTheResult) {
  const struct {
    int (*read)();
    uint32_t index;
  } readers[] = {{rdScannerBufferSize, F_SCAN_SIZEBUFFER},
                 {rdScannerStatus, F_SCAN_STATUS},
                 {rdScannerLsm, F_SCAN_CHECKBUFFER}};
  for (const auto& r : readers) {
    player.Script(OPTION_READ_INT, ReadAnswer(static_cast<int32_t>(1000 + r.index), -1));
    EXPECT_EQ(r.read(), static_cast<int>(1000 + r.index));
  }
  EXPECT_EQ(Steps(), (std::vector<Step>{ScanRead(F_SCAN_SIZEBUFFER), ScanRead(F_SCAN_STATUS),
                                        ScanRead(F_SCAN_CHECKBUFFER)}));
}

// --- Cam tables ------------------------------------------------------------

constexpr uint32_t kTable = 3;
constexpr uint32_t kTableOffset = 0x300000;

struct CamAnswers {
  int32_t status = 0x10;  // ready for 8-byte entries
  int32_t entries = 100;  // of the card's buffer
  int32_t address = 0;    // card address of the buffer
  int32_t address_result = kOk;
  int32_t written_result = kOk;
};

class CamTables : public CardFixture, public ::testing::Test {
 protected:
  static void Plays(CardPlayer& card, const CamAnswers& a) {
    card.Script(OPTION_READ_INT, ReadAnswer(a.status));
    card.Script(OPTION_READ_INT, ReadAnswer(a.entries));
    card.Script(OPTION_READ_INT, ReadAnswer(a.address, a.address_result));
    card.Script(OPTION_WRITE_INT, WriteAnswer(a.written_result));
  }
  // Where a card address lies in card RAM (GT-64115 offset mask).
  static uint32_t OffsetOf(int32_t address) { return static_cast<uint32_t>(address) & 0x1FFFFFFF; }
};

TEST_F(CamTables, ATableIsCopiedToTheCardsBufferAndItsEntriesReported) {
  std::vector<char> table(100 * 8);
  for (size_t i = 0; i < table.size(); ++i) table[i] = static_cast<char>(i * 13);
  Plays(player, {.address = CardAddress(kTableOffset)});
  EXPECT_EQ(wrElCamTable32(table.data(), static_cast<int>(table.size()), kTable), ELCAM_WRITTEN);
  EXPECT_EQ(std::memcmp(Ram(kTableOffset), table.data(), table.size()), 0);
  EXPECT_EQ(Steps(), (std::vector<Step>{CamRead(kTable, 10), CamRead(kTable, 3),
                                        CamRead(kTable, 20), CamWritten(kTable, 100)}));
}

TEST_F(CamTables, SixteenByteEntriesNeedBothStatusBitsClear) {
  std::vector<char> table(32, 'e');
  // Bits other than 4 and 0 do not count.
  Plays(player, {.status = 0x100, .address = CardAddress(kTableOffset)});
  EXPECT_EQ(wrElCamTable64(table.data(), 32, kTable), ELCAM_WRITTEN);
  EXPECT_EQ(Steps().back(), CamWritten(kTable, 2));
}

// The first failing step decides; nothing reaches card RAM unless every
// check passed.
TEST_F(CamTables, TheFirstFailingStepGivesTheResult) {
  const int64_t limit = Limit();
  const auto at = [](int64_t offset) { return CardAddress(static_cast<uint32_t>(offset)); };
  const struct {
    const char* name;
    int entry;  // 8: wrElCamTable32, 16: wrElCamTable64
    int size;
    CamAnswers answers;
    int result;
    size_t commands;
  } cases[] = {
      {"size not whole entries", 8, 12, {}, ELCAM_BAD_SIZE, 0},
      {"negative size", 8, -8, {}, ELCAM_TOO_SMALL, 2},
      {"size 0", 8, 0, {}, ELCAM_TOO_SMALL, 2},
      {"16-byte entries on a table with bit 4", 16, 160, {}, ELCAM_BAD_STATUS, 1},
      {"bit 0 set", 8, 80, {.status = 0x11}, ELCAM_BAD_STATUS, 1},
      {"buffer one entry short", 8, 800, {.entries = 99}, ELCAM_TOO_SMALL, 2},
      {"no table address", 8, 800, {.address = 0}, ELCAM_NO_ADDRESS, 3},
      {"address unreadable", 8, 800, {.address = at(kTableOffset), .address_result = -1},
       ELCAM_NO_ADDRESS, 3},
      {"buffer ends at the limit", 8, 800, {.address = at(limit - 800)}, ELCAM_OUTSIDE_WINDOW, 3},
      {"buffer starts at the limit", 8, 8, {.entries = 1, .address = at(limit)},
       ELCAM_OUTSIDE_WINDOW, 3},
      {"entries not taken", 8, 800, {.address = at(kTableOffset), .written_result = 0},
       ELCAM_NOT_TAKEN, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CardPlayer& card = Replay();
    Plays(card, c.answers);
    const size_t bytes = static_cast<size_t>(std::max(c.size, 0));
    const uint32_t target = OffsetOf(c.answers.address);
    std::memset(Ram(target), 0, bytes);
    const std::vector<char> table(std::max<size_t>(bytes, 1), 't');
    const auto write = c.entry == 8 ? wrElCamTable32 : wrElCamTable64;
    EXPECT_EQ(write(const_cast<char*>(table.data()), c.size, kTable), c.result);
    EXPECT_EQ(card.Requests().size(), c.commands);
    const bool copied = c.result == ELCAM_WRITTEN || c.result == ELCAM_NOT_TAKEN;
    if (bytes != 0) {
      EXPECT_EQ(Ram(target)[0], copied ? 't' : 0);
    }
  }
}

// --- The scanner ring ------------------------------------------------------

constexpr uint32_t kRingOffset = 0x280000;

class ScannerRing : public CardFixture, public ::testing::Test {
 protected:
  ScannerRing() {
    for (uint32_t i = 0; i < 0x1000; ++i) Ram(kRingOffset)[i] = static_cast<char>(i * 7 + 1);
  }
  // The ring's state as the card reports it: size and free bytes, then
  // the out and top pointers, then (when the data wrap) the out pointer
  // after the first part was taken.
  static void Reports(CardPlayer& card, int32_t size, int32_t free,
                      std::optional<int32_t> out = {}, std::optional<int32_t> top = {},
                      std::optional<int32_t> out_again = {}) {
    for (auto value : {std::optional(size), std::optional(free), out, top, out_again})
      if (value) card.Script(OPTION_READ_INT, ReadAnswer(*value));
    card.SetDefault(Answer::With(WriteAnswer()));
  }
  const char* Bytes(uint32_t offset) const { return Ram(kRingOffset + offset); }
  std::vector<char> buffer = std::vector<char>(0x1000, 'x');
};

TEST_F(ScannerRing, UnwrappedDataAreTakenUpToTheCallersSize) {
  Reports(player, 1000, 700, CardAddress(kRingOffset + 16), 0);
  EXPECT_EQ(rdScannerBuffer(buffer.data(), 200), 200);
  EXPECT_EQ(std::memcmp(buffer.data(), Bytes(16), 200), 0);
  EXPECT_EQ(buffer[200], 'x');
  EXPECT_EQ(Steps(), (std::vector<Step>{ScanRead(5), ScanRead(10), ScanRead(20), ScanRead(21),
                                        ScanTaken(200)}));
}

TEST_F(ScannerRing, WrappedDataAreTakenInTwoParts) {
  Reports(player, 1000, 700, CardAddress(kRingOffset + 0x200), CardAddress(kRingOffset + 0x264),
         CardAddress(kRingOffset));
  EXPECT_EQ(rdScannerBuffer(buffer.data(), 400), 300);
  EXPECT_EQ(std::memcmp(buffer.data(), Bytes(0x200), 100), 0);
  EXPECT_EQ(std::memcmp(buffer.data() + 100, Bytes(0), 200), 0);
  EXPECT_EQ(buffer[300], 'x');
  EXPECT_EQ(Steps(), (std::vector<Step>{ScanRead(5), ScanRead(10), ScanRead(20), ScanRead(21),
                                        ScanTaken(100), ScanRead(20), ScanTaken(200)}));
}

TEST_F(ScannerRing, AnOutPointerAtTheTopTakesEverythingFromTheNewOutPointer) {
  Reports(player, 1000, 700, CardAddress(kRingOffset + 0x200), CardAddress(kRingOffset + 0x200),
         CardAddress(kRingOffset + 8));
  EXPECT_EQ(rdScannerBuffer(buffer.data(), 400), 300);
  EXPECT_EQ(std::memcmp(buffer.data(), Bytes(8), 300), 0);
  EXPECT_EQ(Steps(), (std::vector<Step>{ScanRead(5), ScanRead(10), ScanRead(20), ScanRead(21),
                                        ScanTaken(0), ScanRead(20), ScanTaken(300)}));
}

TEST_F(ScannerRing, AnEmptyRingOrBufferTakesNothing) {
  Reports(player, 1000, 1000);
  EXPECT_EQ(rdScannerBuffer(buffer.data(), 400), 0);
  Reports(player, 1000, 700);
  EXPECT_EQ(rdScannerBuffer(buffer.data(), -5), 0);
  EXPECT_EQ(Steps(), (std::vector<Step>{ScanRead(5), ScanRead(10), ScanRead(5), ScanRead(10)}));
  EXPECT_EQ(buffer[0], 'x');
}

// Pointers and counts of the card that would lead the copy past the
// window's usable limit are not followed: -1 (or -2 for no out pointer)
// with nothing copied and nothing reported, or, once the first part was
// delivered, that part.
TEST_F(ScannerRing, PointersOutsideTheUsableWindowAreNotFollowed) {
  const int64_t limit = Limit();
  const auto at = [](int64_t offset) { return CardAddress(static_cast<uint32_t>(offset)); };
  const struct {
    const char* name;
    int32_t out, top;
    std::optional<int32_t> out_again;
    int result;
    int32_t delivered;  // bytes copied and reported taken
  } cases[] = {
      {"no out pointer", 0, 0, {}, SCANNER_NO_POINTER, 0},
      {"out at the limit", at(limit), 0, {}, SCANNER_BAD_POINTER, 0},
      {"top at the limit", at(kRingOffset), at(limit), {}, SCANNER_BAD_POINTER, 0},
      {"unwrapped data past the limit", at(limit - 100), 0, {}, SCANNER_BAD_POINTER, 0},
      {"unwrapped data up to the limit", at(limit - 300), 0, {}, 300, 300},
      {"second part past the limit", at(kRingOffset), at(kRingOffset + 100), at(limit - 100), 100,
       100},
      {"second part without out pointer", at(kRingOffset), at(kRingOffset + 100), 0, 100, 100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CardPlayer& card = Replay();
    Reports(card, 1000, 700, c.out, c.top, c.out_again);
    std::vector<char> into(400, 'x');
    EXPECT_EQ(rdScannerBuffer(into.data(), 300), c.result);
    EXPECT_EQ(into[c.delivered], 'x');
    int32_t reported = 0;
    for (const Request& r : card.Requests())
      if (r.opcode == OPTION_WRITE_INT) reported += r.LongAt(28);
    EXPECT_EQ(reported, c.delivered);
  }
}

}  // namespace

// The extended commands, row by row, with the test playing the card: what
// the card receives, how the host waits, what it reads back and returns.
// Then the spline lists, what the mode-Z readers leave behind when the card
// does not answer, the environment string, rdslsp's failure path, the status
// block's size, null arguments, and the accessors without card traffic.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "card/quorio.h"
#include "played_card.h"
#include "sim/machine.h"
#include "varix/specfunck5.h"

namespace {

using varix::test::Answer;
using varix::test::kCardCode;
using varix::test::LinkStream;
using varix::test::PlayedCard;
using varix::test::Same;
using varix::test::SimCard;
using varix::test::Waited;

constexpr size_t kLatchBytes = LATCH_VALUES * sizeof(double);
constexpr size_t kBlockBytes = 2 * ASM_SECURE_PARAMS_SIZE;

// Everything a command may send from or read into, compared byte for byte.
struct Args {
  LMP lmp;
  double latched[LATCH_VALUES];
  double value[2];
  AS as;
  LATCH_INFOS latch;
  int32_t word;
  char block[kBlockBytes];
  char env[28];
};
static_assert(sizeof(Args) == 8512, "compared byte for byte: no padding");

Args Sample() {
  Args a;
  std::memset(&a, 0, sizeof a);
  a.lmp.ac = 1.5;
  a.lmp.vl = 2.5;
  a.lmp.tvl = 3.5;
  for (int i = 0; i < VARIX_MAX_AXES; ++i) a.lmp.dtm[i] = 100.0 + i;
  a.value[0] = 6.25;
  a.value[1] = 7.25;
  a.as.unoa = 2;
  a.as.san[0] = 3;
  a.as.san[1] = 1;
  a.latch = {5, 1.0, 2.0, 3, 4};
  a.word = 41;
  for (size_t i = 0; i < kBlockBytes; ++i) a.block[i] = static_cast<char>(i + 1);
  std::strcpy(a.env, "HOME");
  return a;
}

using Row = varix::test::TableRow<Args>;

constexpr double kRepliedDouble = -77.125;
constexpr int32_t kRepliedLong = 0x5A5A01;

void Unchanged(Args&) {}

// The latch reply as the card lays it out: the state at 4, 12, 20 and 24 of
// the receive buffer, the table from 28.
LinkStream LatchReply() {
  std::vector<char> bytes(28 + kLatchBytes, 0);
  const double lst = 11.0, let = 12.0;
  const int32_t pu = 13, tu = 14;
  std::memcpy(&bytes[4], &lst, 8);
  std::memcpy(&bytes[12], &let, 8);
  std::memcpy(&bytes[20], &pu, 4);
  std::memcpy(&bytes[24], &tu, 4);
  for (size_t i = 0; i < LATCH_VALUES; ++i) {
    const double v = 0.5 * static_cast<double>(i);
    std::memcpy(&bytes[28 + 8 * i], &v, 8);
  }
  return LinkStream::Reply().Block(bytes.data(), bytes.size(), 4);
}

void LatchReplied(Args& a) {
  a.latch.lst = 11.0;
  a.latch.let = 12.0;
  a.latch.pu = 13;
  a.latch.tu = 14;
  for (size_t i = 0; i < LATCH_VALUES; ++i) a.latched[i] = 0.5 * static_cast<double>(i);
}

// The spline request of the list of axes 3 and 1.
LinkStream SplineRequest() {
  const Args a = Sample();
  return LinkStream::Request().Long(2).Long(3).Long(1).Double(a.lmp.ac).Double(a.lmp.vl)
      .Double(a.lmp.tvl).Double(a.lmp.dtm[3]).Double(a.lmp.dtm[1]);
}

Row Spline(const char* name, void (*fn)(AS*, LMP*), int32_t opcode) {
  return {name, opcode, Waited::Post, [fn](Args& x) { fn(&x.as, &x.lmp); return 0; },
          SplineRequest(), LinkStream::Reply(), Unchanged, 0};
}

// A mode-Z reader of one value of axis 4 or of the card (the word 0).
Row ReadDouble(const char* name, int (*fn)(int32_t, double*), int32_t opcode) {
  return {name, opcode, Waited::Z, [fn](Args& x) { return fn(4, x.value); },
          LinkStream::Request().Long(4), LinkStream::Reply().Double(kRepliedDouble),
          [](Args& x) { x.value[0] = kRepliedDouble; }, 0};
}
Row ReadCardLong(const char* name, int (*fn)(int32_t*), int32_t opcode) {
  return {name, opcode, Waited::Z, [fn](Args& x) { return fn(&x.word); },
          LinkStream::Request().Long(0), LinkStream::Reply().Long(kRepliedLong),
          [](Args& x) { x.word = kRepliedLong; }, 0};
}
Row WriteCardLong(const char* name, int (*fn)(int32_t*), int32_t opcode) {
  return {name, opcode, Waited::Z, [fn](Args& x) { return fn(&x.word); },
          LinkStream::Request().Long(0).Long(Sample().word), LinkStream::Reply(), Unchanged, 0};
}

std::vector<Row> Rows() {
  const Args a = Sample();
  return {
      Spline("LdSSplineA", LdSSplineA, 2001),
      Spline("LdSSplineR", LdSSplineR, 2002),
      Spline("ExeSSpline", ExeSSpline, 2003),

      {"rdQuorStatus", 1001, Waited::W, [](Args& x) { rdQuorStatus(x.block, 10); return 0; },
       LinkStream::Request(), LinkStream::Reply().Block("status-abc", 10, 4),
       [](Args& x) { std::memcpy(x.block, "status-abc", 10); }, 0},
      {"rdAsmSecureParams", 1006, Waited::W,
       [](Args& x) { rdAsmSecureParams(7, x.block); return 0; },
       LinkStream::Request().Long(7),
       LinkStream::Reply().Block(a.block + ASM_SECURE_PARAMS_SIZE, ASM_SECURE_PARAMS_SIZE, 4),
       [](Args& x) {
         std::memmove(x.block, x.block + ASM_SECURE_PARAMS_SIZE, ASM_SECURE_PARAMS_SIZE);
       },
       0},
      {"wrAsmSecureParams", 1007, Waited::W,
       [](Args& x) { wrAsmSecureParams(7, x.block); return 0; },
       LinkStream::Request().Long(7).Block(a.block, ASM_SECURE_PARAMS_SIZE, 4), LinkStream::Reply(),
       Unchanged, 0},
      {"rdlmcpr", 2048, Waited::W, [](Args& x) { rdlmcpr(&x.latch, x.latched); return 0; },
       LinkStream::Request().Long(a.latch.san), LatchReply(), LatchReplied, 0},
      {"wrslsp", 2053, Waited::Post, [](Args& x) { wrslsp(4, x.value); return 0; },
       LinkStream::Request().Long(4).Double(a.value[0]), LinkStream::Reply(), Unchanged, 0},
      // Its wait runs the poll count up to the limit; its failure path then
      // clears it.
      {"rdslsp", 2054, Waited::WThenCleared, [](Args& x) { return rdslsp(4, x.value); },
       LinkStream::Request().Long(4), LinkStream::Reply().Double(kRepliedDouble),
       [](Args& x) { x.value[0] = kRepliedDouble; }, 1},

      {"accstop", 2056, Waited::Z, [](Args& x) { return accstop(&x.as); },
       LinkStream::Request().Long(2).Long(3).Long(1), LinkStream::Reply(), Unchanged, 0},
      {"gettskinfo", 2059, Waited::Z, [](Args& x) { return gettskinfo(2, &x.word); },
       LinkStream::Request().Long(2), LinkStream::Reply().Long(kRepliedLong),
       [](Args& x) { x.word = kRepliedLong; }, 0},
      ReadDouble("rdZeroOffset", rdZeroOffset, 2049),
      ReadDouble("rdptp", rdptp, 2063),
      ReadDouble("rdgfaux", rdgfaux, 2067),
      ReadCardLong("rdpir", rdpir, 2065),
      ReadCardLong("rdSplineBlockSize", rdSplineBlockSize, 2071),
      ReadCardLong("rdSampleTimeExpansion", rdSampleTimeExpansion, 2072),
      {"rddtv", 2066, Waited::Z, [](Args& x) { return rddtv(x.value); }, LinkStream::Request(),
       LinkStream::Reply().Double(kRepliedDouble).Double(-1.5),
       [](Args& x) {
         x.value[0] = kRepliedDouble;
         x.value[1] = -1.5;
       },
       0},
      WriteCardLong("wrSplineBlockSize", wrSplineBlockSize, 2070),
      WriteCardLong("wrSampleTimeExpansion", wrSampleTimeExpansion, 2073),
      {"wrgfaux", 2069, Waited::Z, [](Args& x) { return wrgfaux(4, x.value); },
       LinkStream::Request().Long(4).Double(a.value[0]), LinkStream::Reply(), Unchanged, 0},
      {"getEnvStr", 2057, Waited::Z, [](Args& x) { return getEnvStr(x.env); },
       LinkStream::Request().Long(5).Block("HOME", 5, 1),
       LinkStream::Reply().Long(2).Block("/h", 3, 1),
       [](Args& x) { std::memcpy(x.env, "/h", 3); }, 2},
  };
}

class K5Command : public varix::test::CommandTable<Args> {};

TEST_P(K5Command, SendsItsRequestAndReadsItsReply) { ExpectExchangeOfRow(Sample()); }

TEST_P(K5Command, WaitsAsItsModeSays) { ExpectWaitOfRow(Sample()); }

INSTANTIATE_TEST_SUITE_P(Rows, K5Command, ::testing::ValuesIn(Rows()), varix::test::RowName());

class K5 : public PlayedCard, public ::testing::Test {};

// The request lies as that of the spooled linear moves, and only the listed
// axes' targets are sent, picked by axis number.
TEST_F(K5, SplineRequestOfAxesThreeAndOne) {
  MarkRequestSection();
  Args args = Sample();
  LdSSplineR(&args.as, &args.lmp);
  ASSERT_TRUE(player.WaitForRequests(1));
  const auto request = player.Requests().at(0);
  EXPECT_EQ(request.opcode, 2002);
  EXPECT_EQ(request.LongAt(0), 2);
  EXPECT_EQ(request.LongAt(4), 3);
  EXPECT_EQ(request.LongAt(8), 1);
  EXPECT_EQ(static_cast<uint32_t>(request.LongAt(12)), 0xEEEEEEEEu);  // skipped, left as it was
  EXPECT_EQ(request.DoubleAt(16), 1.5);
  EXPECT_EQ(request.DoubleAt(24), 2.5);
  EXPECT_EQ(request.DoubleAt(32), 3.5);
  EXPECT_EQ(request.DoubleAt(40), 103.0);
  EXPECT_EQ(request.DoubleAt(48), 101.0);
  EXPECT_EQ(static_cast<uint32_t>(request.LongAt(56)), 0xEEEEEEEEu);  // 56 bytes in all
}

// Flagged extra words follow the axes; the values still cover the counted
// axes only, and the flags are cleared in the caller's list.
TEST_F(K5, SplineWithFlaggedExtraWords) {
  const struct {
    uint32_t flag;
    std::vector<int32_t> extra;
  } cases[] = {{AS_FLAG_INDEX_WORD, {9}}, {AS_FLAG_TWO_WORDS, {9, 10}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flag);
    const size_t seen = player.Requests().size();
    WaitUntilTaken();
    MarkRequestSection();
    Args args = Sample();
    args.as.unoa = static_cast<int32_t>(2u | c.flag);
    args.as.san[2] = 9;
    args.as.san[3] = 10;
    ExeSSpline(&args.as, &args.lmp);
    ASSERT_TRUE(player.WaitForRequests(seen + 1));
    WaitUntilTaken();
    LinkStream expected =
        LinkStream::Request().Long(static_cast<int32_t>(2u | c.flag)).Long(3).Long(1);
    for (int32_t word : c.extra) expected.Long(word);
    expected.Double(1.5).Double(2.5).Double(3.5).Double(103.0).Double(101.0);
    EXPECT_TRUE(varix::test::SameRequest(player.Requests().at(seen), expected));
    EXPECT_EQ(args.as.unoa, 2);
  }
}

// Lists that do not fit their record are sent by no command, lists whose
// axis numbers would pick values outside dtm by no spline; the caller's
// list stays as it is.
TEST_F(K5, ListsBeyondTheirLimitsAreNotSent) {
  const struct {
    const char* name;
    uint32_t unoa;
    int32_t first_axis;
    bool fits;  // accstop sends it
  } cases[] = {
      {"19 axes", 19, 0, false},
      {"17 axes and two extra words", 17 | AS_FLAG_TWO_WORDS, 0, false},
      {"18 axes and an index word", 18 | AS_FLAG_INDEX_WORD, 0, false},
      {"axis 18", 2, 18, true},
      {"axis 18 in the low half of 0x20012", 2, 0x20012, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t seen = player.Requests().size();
    Args args = Sample();
    args.as.unoa = static_cast<int32_t>(c.unoa);
    args.as.san[0] = c.first_axis;
    const Args before = args;
    LdSSplineA(&args.as, &args.lmp);
    LdSSplineR(&args.as, &args.lmp);
    ExeSSpline(&args.as, &args.lmp);
    EXPECT_EQ(accstop(&args.as), c.fits ? 0 : -4);
    EXPECT_TRUE(Same(args, before));
    const size_t sent = c.fits ? 1 : 0;
    EXPECT_FALSE(player.WaitForRequests(seen + sent + 1, std::chrono::milliseconds(100)));
    ASSERT_EQ(player.Requests().size(), seen + sent);
    if (c.fits) {
      EXPECT_EQ(player.Requests().back().opcode, 2056);
    }
  }
}

// What each mode-Z reader leaves behind when the card writes a code of its
// own instead of the opcode, and when no answer comes in time.
TEST_F(K5, ModeZReadersWhenTheCardDoesNotAnswer) {
  const struct {
    const char* name;
    int32_t opcode;
    std::function<int(Args&)> call;
    std::function<void(Args&)> failed;  // what a failure changes in the arguments
  } readers[] = {
      {"rdZeroOffset", 2049, [](Args& x) { return rdZeroOffset(4, x.value); },
       [](Args& x) { x.value[0] = 0.0; }},
      {"rdptp", 2063, [](Args& x) { return rdptp(4, x.value); }, [](Args& x) { x.value[0] = 0.0; }},
      {"rdgfaux", 2067, [](Args& x) { return rdgfaux(4, x.value); },
       [](Args& x) { x.value[0] = 0.0; }},
      {"rdpir", 2065, [](Args& x) { return rdpir(&x.word); }, [](Args& x) { x.word = 0; }},
      {"rdSplineBlockSize", 2071, [](Args& x) { return rdSplineBlockSize(&x.word); },
       [](Args& x) { x.word = 0; }},
      {"rdSampleTimeExpansion", 2072, [](Args& x) { return rdSampleTimeExpansion(&x.word); },
       [](Args& x) { x.word = 0; }},
      {"rddtv", 2066, [](Args& x) { return rddtv(x.value); }, [](Args& x) { x.value[0] = 0.0; }},
      {"gettskinfo", 2059, [](Args& x) { return gettskinfo(1, &x.word); }, Unchanged},
      {"accstop", 2056, [](Args& x) { return accstop(&x.as); }, Unchanged},
      {"wrgfaux", 2069, [](Args& x) { return wrgfaux(4, x.value); }, Unchanged},
  };
  for (const auto& reader : readers) {
    SCOPED_TRACE(reader.name);
    Args expected = Sample();
    reader.failed(expected);

    player.Script(reader.opcode, LinkStream::Reply().Double(kRepliedDouble).Double(kRepliedDouble),
                  kCardCode);
    Args args = Sample();
    EXPECT_EQ(reader.call(args), kCardCode);
    EXPECT_TRUE(Same(args, expected));

    player.Script(reader.opcode, Answer::TakeOnly());
    NearlyTripped(10);
    args = Sample();
    EXPECT_EQ(reader.call(args), -4);
    EXPECT_TRUE(Same(args, expected));
    WaitUntilTaken();
    qv_ClearFatalAccessErrors(sim.number());
  }
}

TEST_F(K5, EnvironmentStringAnswers) {
  const struct {
    const char* name;
    Answer answer;
    int result;
    const char* stored;  // the buffer's first 10 bytes afterwards
  } cases[] = {
      {"an answer that fits", Answer::With(LinkStream::Reply().Long(2).Block("ab", 3, 1)), 2,
       "ab\0E\0ZZZZZ"},
      // The buffer is only known to hold the request's five bytes.
      {"a longer answer is cut",
       Answer::With(LinkStream::Reply().Long(9).Block("123456789", 10, 1)), 9, "1234\0ZZZZZ"},
      {"a negative count", Answer::With(LinkStream::Reply().Long(-3)), 0, "\0ODE\0ZZZZZ"},
      {"a card code", Answer::With(LinkStream::Reply().Long(2).Block("ab", 3, 1), 3), -1,
       "CODE\0ZZZZZ"},
      {"a refusal", Answer::With(LinkStream::Reply(), -1), -1, "CODE\0ZZZZZ"},
      {"a time-out", Answer::TakeOnly(), -4, "CODE\0ZZZZZ"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    player.Script(2057, c.answer);
    if (c.answer.kind == Answer::Kind::TakeOnly) NearlyTripped();
    char buffer[16];
    std::memcpy(buffer, "CODE\0ZZZZZZZZZZZ", sizeof buffer);
    EXPECT_EQ(getEnvStr(buffer), c.result);
    EXPECT_EQ(std::string(buffer, 10), std::string(c.stored, 10));
    WaitUntilTaken();
    qv_ClearFatalAccessErrors(sim.number());
  }
  for (const auto& request : player.Requests()) {
    EXPECT_EQ(request.LongAt(0), 5);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&request.bytes[4]), 6),
              std::string("CODE\0\0", 6));
  }
}

// rdslsp on a card that does not answer: 0 with 0.0, and the link's failure
// count starts afresh, so the next command waits for its answer again.
TEST_F(K5, SlspReadOnACardThatDoesNotAnswer) {
  player.Script(2054, Answer::TakeOnly());
  NearlyTripped();
  double value = 9.0;
  EXPECT_EQ(rdslsp(4, &value), 0);
  EXPECT_EQ(value, 0.0);
  EXPECT_EQ(sim.card().FatalAccessErrors, 0);

  player.Script(2054, LinkStream::Reply().Double(2.5), std::nullopt, std::chrono::milliseconds(50));
  EXPECT_EQ(rdslsp(4, &value), 1);
  EXPECT_EQ(value, 2.5);
}

// The status block: a size of 0 or less still asks the card and reads
// nothing; one above the receive buffer reads all of it and no more.
TEST_F(K5, StatusBlockSizes) {
  std::vector<char> status(MXI_RX_BUFFER_SIZE);
  for (size_t i = 0; i < status.size(); ++i) status[i] = static_cast<char>('a' + i % 26);
  const struct {
    int size;
    size_t delivered;
  } cases[] = {{0, 0}, {-5, 0}, {MXI_RX_BUFFER_SIZE, MXI_RX_BUFFER_SIZE},
               {MXI_RX_BUFFER_SIZE + 100, MXI_RX_BUFFER_SIZE}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    const size_t seen = player.Requests().size();
    player.Script(1001, LinkStream::Reply().Block(status.data(), status.size(), 4));
    std::vector<char> buffer(MXI_RX_BUFFER_SIZE + 200, '#');
    rdQuorStatus(buffer.data(), c.size);
    ASSERT_TRUE(player.WaitForRequests(seen + 1));
    EXPECT_EQ(player.Requests().at(seen).opcode, 1001);
    EXPECT_TRUE(std::equal(status.begin(), status.begin() + c.delivered, buffer.begin()));
    EXPECT_TRUE(
        std::all_of(buffer.begin() + c.delivered, buffer.end(), [](char b) { return b == '#'; }));
    WaitUntilTaken();
  }
}

TEST_F(K5, NullArgumentsSendNothing) {
  Args args = Sample();
  for (auto spline : {LdSSplineA, LdSSplineR, ExeSSpline}) {
    spline(nullptr, &args.lmp);
    spline(&args.as, nullptr);
  }
  rdQuorStatus(nullptr, 10);
  rdAsmSecureParams(1, nullptr);
  wrAsmSecureParams(1, nullptr);
  rdlmcpr(nullptr, args.latched);
  rdlmcpr(&args.latch, nullptr);
  wrslsp(1, nullptr);
  EXPECT_EQ(rdslsp(1, nullptr), 0);
  EXPECT_EQ(accstop(nullptr), -4);
  EXPECT_EQ(getEnvStr(nullptr), -4);
  EXPECT_EQ(gettskinfo(1, nullptr), -4);
  for (auto read : {rdZeroOffset, rdptp, rdgfaux, wrgfaux}) EXPECT_EQ(read(1, nullptr), -4);
  for (auto read : {rdpir, rdSplineBlockSize, wrSplineBlockSize}) EXPECT_EQ(read(nullptr), -4);
  for (auto read : {rdSampleTimeExpansion, wrSampleTimeExpansion}) EXPECT_EQ(read(nullptr), -4);
  EXPECT_EQ(rddtv(nullptr), -4);
  EXPECT_TRUE(Same(args, Sample()));
  EXPECT_TRUE(NothingSent());
}

// The accessors follow the selection and touch no mailbox.
TEST(K5Accessors, FollowTheSelectedCard) {
  const SimCard sim("gt64115,timer=stop;gt64115,timer=stop", 1);
  ASSERT_EQ(qv_SelectPciCard(0), 0);
  auto& machine = *varix::sim::Machine::Process();
  machine.card(0).load_timer(70 * 100);  // 100 microseconds
  machine.card(1).load_timer(70 * 250);

  EXPECT_EQ(SelectedCard(), 0);
  EXPECT_EQ(rdUsTimer24b(), 100);
  SetSelectedCard(1);
  EXPECT_EQ(SelectedCard(), 1);
  EXPECT_EQ(rdUsTimer24b(), 250);

  EXPECT_EQ(qv_GetAppPointerSCS0(1), sim.window());
  EXPECT_NE(qv_GetAppPointerSCS0(1), nullptr);
  EXPECT_EQ(qv_GetAppPointerSCS0(5), nullptr);
}

}  // namespace

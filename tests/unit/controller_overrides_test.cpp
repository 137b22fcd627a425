// The override and profile-buffer commands, row by row, with the test
// playing the card: the request bytes, the opcode, how the host waits, what
// it reads back and what it returns. Then the failed waits, the table
// limits, and the calls that send nothing.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "played_card.h"
#include "packed_doubles.h"
#include "varix/opcodes.h"
#include "varix/overrides.h"

namespace {

using varix::test::Answer;
using varix::test::kCardCode;
using varix::test::kTripped;
using varix::test::LinkStream;
using varix::test::PlayedCard;
using varix::test::SameRequest;
using varix::test::SetDoubleAt;
using varix::test::Waited;

// Everything a command may send from or read into.
struct Args {
  TSRP t;
  double value;
  AS as;
  SPDBUF points[3];
  SPVTDBUF steps[2];
  int32_t unused;  // fills the record to its alignment: no padding
};
static_assert(sizeof(Args) == 240 + 8 + 76 + 24 + 48 + 4, "compared byte for byte");

Args Sample() {
  Args a;
  std::memset(&a, 0, sizeof a);
  a.t.an = 5;
  SetDoubleAt(a.t, offsetof(TSRP, jovr), 0.75);
  a.value = 1.25;
  // The flag announces one extra word; utrovr sends it and clears the flag.
  a.as.unoa = static_cast<int32_t>(0x80000002);
  a.as.san[0] = 4;
  a.as.san[1] = 6;
  a.as.san[2] = 9;
  a.as.san[3] = 10;
  for (int i = 0; i < 3; ++i) a.points[i].dtm = 10.5 + i;
  for (int i = 0; i < 2; ++i) a.steps[i] = {20.5 + i, 30.5 + i, 40.5 + i};
  return a;
}

constexpr double kReplied = -77.125;
using Change = std::function<void(Args&)>;

// Every export returns 0 once the card answered.
using Row = varix::test::TableRow<Args>;

// The card answers kReplied, which a reader stores in `value`.
LinkStream RepliesValue() { return LinkStream::Reply().Double(kReplied); }
Change StoresValue() {
  return [](Args& x) { x.value = kReplied; };
}
const Change kNothing = [](Args&) {};

std::vector<Row> Rows() {
  const Args a = Sample();
  const auto post = Waited::Post;
  const auto w = Waited::W;
  const auto z = Waited::Z;
  const LinkStream value = LinkStream::Request().Double(a.value);
  const LinkStream none = LinkStream::Request();
  return {
      // an at 0, bytes 4 to 7 unwritten, jovr at 8.
      {"wrjovr", WRJOVR, post, [](Args& x) { wrjovr(&x.t); return 0; },
       LinkStream::Request().Long(5).Double(0.75), LinkStream::Reply(), kNothing, 0},
      {"rdjovr", RDJOVR, w, [](Args& x) { rdjovr(&x.t); return 0; }, LinkStream::Request().Long(5),
       RepliesValue(), [](Args& x) { SetDoubleAt(x.t, offsetof(TSRP, jovr), kReplied); }, 0},
      {"wrtrovr", WRTROVR, post, [](Args& x) { wrtrovr(&x.value); return 0; }, value,
       LinkStream::Reply(), kNothing, 0},
      {"rdtrovr", RDTROVR, w, [](Args& x) { rdtrovr(&x.value); return 0; }, none, RepliesValue(),
       StoresValue(), 0},
      {"wrtrovrst", WRTROVRST, z, [](Args& x) { return wrtrovrst(&x.value); }, value,
       LinkStream::Reply(), kNothing, 0},
      {"rdtrovrst", RDTROVRST, w, [](Args& x) { return rdtrovrst(&x.value); }, none,
       RepliesValue(), StoresValue(), 0},
      {"wrtrjerk", WRTRJERK, z, [](Args& x) { return wrtrjerk(&x.value); }, value,
       LinkStream::Reply(), kNothing, 0},
      {"rdtrjerk", RDTRJERK, z, [](Args& x) { return rdtrjerk(&x.value); }, none, RepliesValue(),
       StoresValue(), 0},
      {"utrovr", UTROVR, post, [](Args& x) { utrovr(&x.as); return 0; },
       LinkStream::Request().Long(static_cast<int32_t>(0x80000002)).Long(4).Long(6).Long(9),
       LinkStream::Reply(), [](Args& x) { x.as.unoa = 2; }, 0},
      {"spd", SPD, post, [](Args& x) { spd(8, 3, x.points); return 0; },
       LinkStream::Request().Long(8).Long(3).Block(a.points, sizeof a.points, 8),
       LinkStream::Reply(), kNothing, 0},
      // dtm, vl, t of the first entry, then of the second, from offset 8.
      {"spvtd", SPVTD, post, [](Args& x) { spvtd(8, 2, x.steps); return 0; },
       LinkStream::Request()
           .Long(8)
           .Long(2)
           .Double(20.5)
           .Double(30.5)
           .Double(40.5)
           .Double(21.5)
           .Double(31.5)
           .Double(41.5),
       LinkStream::Reply(), kNothing, 0},
  };
}

class OverrideCommand : public varix::test::CommandTable<Args> {};

TEST_P(OverrideCommand, SendsItsRequestAndReadsItsReply) { ExpectExchangeOfRow(Sample()); }

TEST_P(OverrideCommand, WaitsAsItsModeSays) { ExpectWaitOfRow(Sample()); }

INSTANTIATE_TEST_SUITE_P(Rows, OverrideCommand, ::testing::ValuesIn(Rows()),
                         varix::test::RowName());

class OverrideCommandFailure : public PlayedCard, public ::testing::Test {
 protected:
  // Runs `read` against a card that answers `answer`, with the reply
  // section holding kReplied beforehand. For a card that never answers the
  // link's counter starts close to its limit, so the wait ends soon.
  int ReadAgainst(int32_t opcode, Answer answer, const std::function<int(double*)>& read,
                  double* value) {
    std::memcpy(sim.mailbox()->RxSection.buffer + 4, &kReplied, sizeof kReplied);
    const bool answers = answer.kind == Answer::Kind::Reply;
    player.Script(opcode, std::move(answer));
    CommandWord().store(-2);
    sim.card().FatalAccessErrors = answers ? 0 : kTripped - 10;
    const int result = read(value);
    WaitUntilTaken();
    qv_ClearFatalAccessErrors(sim.number());
    return result;
  }
};

// What a reader stores and returns when its wait fails: the stale reply
// where the reply is read whatever the wait gave, 0.0 where it is read only
// on success.
TEST_F(OverrideCommandFailure, ReadersAfterAFailedWait) {
  const auto never = Answer::TakeOnly();
  const auto code = Answer::With(LinkStream::Reply().Double(kReplied), kCardCode);
  const auto refused = Answer::With(LinkStream::Reply().Double(kReplied), -1);
  const auto no_result = [](void (*read)(double*)) {
    return [read](double* v) { read(v); return 0; };
  };
  const struct {
    const char* name;
    int32_t opcode;
    Answer answer;
    std::function<int(double*)> read;
    int result;
    double value;
  } cases[] = {
      {"rdtrjerk, card code", RDTRJERK, code, rdtrjerk, kCardCode, 0.0},
      {"rdtrjerk, time-out", RDTRJERK, never, rdtrjerk, -4, 0.0},
      {"rdtrovrst, time-out", RDTROVRST, never, rdtrovrst, -4, kReplied},
      {"rdtrovrst, refused", RDTROVRST, refused, rdtrovrst, -1, kReplied},
      {"rdtrovr, time-out", RDTROVR, never, no_result(rdtrovr), 0, kReplied},
      {"wrtrovrst, card code", WRTROVRST, code, wrtrovrst, kCardCode, 1.0},
      {"wrtrjerk, card code", WRTRJERK, code, wrtrjerk, kCardCode, 1.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    double value = 1.0;
    EXPECT_EQ(ReadAgainst(c.opcode, c.answer, c.read, &value), c.result);
    EXPECT_EQ(value, c.value);
  }
  TSRP t;
  std::memset(&t, 0, sizeof t);
  ReadAgainst(RDJOVR, never, [&](double*) { rdjovr(&t); return 0; }, nullptr);
  EXPECT_EQ(double{t.jovr}, kReplied);
}

// The largest spd table fills the request to its last byte; an empty one
// is an and the count alone.
TEST_F(OverrideCommandFailure, ProfileTablesAtTheirLimits) {
  std::vector<SPDBUF> table(SPD_MAX_ENTRIES);
  for (size_t i = 0; i < table.size(); ++i) table[i].dtm = 0.5 + static_cast<double>(i);
  MarkRequestSection();
  spd(3, SPD_MAX_ENTRIES, table.data());
  ASSERT_TRUE(player.WaitForRequests(1));
  WaitUntilTaken();
  const auto full = player.Requests()[0];
  ASSERT_EQ(full.bytes.size(), size_t{MXI_TX_BUFFER_SIZE});
  EXPECT_EQ(full.LongAt(0), 3);
  EXPECT_EQ(full.LongAt(4), 12799);
  EXPECT_EQ(std::memcmp(full.bytes.data() + 8, table.data(), MXI_TX_BUFFER_SIZE - 8), 0);

  MarkRequestSection();
  spd(3, 0, table.data());
  ASSERT_TRUE(player.WaitForRequests(2));
  WaitUntilTaken();
  EXPECT_TRUE(SameRequest(player.Requests()[1], LinkStream::Request().Long(3).Long(0)));
}

// Null pointers, sizes outside a table's range and a list that does not
// fit its record: nothing reaches the card, and the commands with a result
// report -4. The no-op command posted last shows that nothing went before
// it.
TEST_F(OverrideCommandFailure, CallsThatSendNothing) {
  wrjovr(nullptr);
  rdjovr(nullptr);
  wrtrovr(nullptr);
  rdtrovr(nullptr);
  utrovr(nullptr);
  for (auto call : {wrtrovrst, rdtrovrst, wrtrjerk, rdtrjerk}) EXPECT_EQ(call(nullptr), -4);
  std::vector<SPDBUF> points(SPD_MAX_ENTRIES + 1);
  std::vector<SPVTDBUF> steps(SPVTD_MAX_ENTRIES + 1);
  spd(1, 1, nullptr);
  spd(1, -1, points.data());
  spd(1, SPD_MAX_ENTRIES + 1, points.data());
  spvtd(1, 1, nullptr);
  spvtd(1, -1, steps.data());
  spvtd(1, SPVTD_MAX_ENTRIES + 1, steps.data());
  AS as{};
  as.unoa = 19;
  utrovr(&as);
  EXPECT_EQ(as.unoa, 19);

  ExpectOnlyTheNoOpArrived();
}

}  // namespace

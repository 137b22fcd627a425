// The special functions, row by row, with the test playing the card: what
// the card receives, how the host waits, what it reads back and returns.
// Then what the rows cannot show: the index checks, the text counts, the
// latch reply's fixed positions, the failure paths of rdSampleTime and
// ssfni, the commands that post nothing, the fast reads, the soft reset
// under the card's mutex and the exports without card work.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "card/quorio.h"
#include "held_card_mutex.h"
#include "played_card.h"
#include "varix/specfunc.h"
#include "varix/varix.h"

namespace {

using varix::test::Answer;
using varix::test::kTripped;
using varix::test::LinkStream;
using varix::test::Waited;
using varix::test::SimCard;

// Everything a command may send from or read into.
struct Args {
  TSRP t;
  CTRLRPARAMS params;
  LATCH_INFOS latch;
  OLSR_INFOS olsr;
  SPD2DPARAMS spd;
  FileHeader fh;
  AS as;
  int32_t word;
  double value;
  double latched[LATCH_VALUES];
  char text[64];
};
static_assert(sizeof(Args) == 11000, "compared byte for byte: no padding");

// The doubles of the packed records sit at 4 modulo 8: tests read and
// write them by offset.
template <class Record>
double DoubleIn(const Record& r, size_t offset) {
  double value;
  std::memcpy(&value, reinterpret_cast<const char*>(&r) + offset, sizeof value);
  return value;
}
template <class Record>
void SetDoubleIn(Record& r, size_t offset, double value) {
  std::memcpy(reinterpret_cast<char*>(&r) + offset, &value, sizeof value);
}

Args Sample() {
  Args a;
  std::memset(&a, 0, sizeof a);
  a.t.an = 2;
  SetDoubleIn(a.t, offsetof(TSRP, rp), 1.25);
  SetDoubleIn(a.t, offsetof(TSRP, tp), 3.75);
  SetDoubleIn(a.t, offsetof(TSRP, aux), 4.5);
  for (int i = 0; i < 4; ++i) a.t.scratch[i] = 100 + i;
  for (size_t i = 0; i < CTRLRPARAMS_ROWS * CTRLRPARAMS_ROWS; ++i)
    SetDoubleIn(a.params, i * sizeof(double), 0.5 + static_cast<double>(i));
  a.latch = {6, 0, 0, 31, 32};
  SetDoubleIn(a.latch, offsetof(LATCH_INFOS, lst), 1.5);
  SetDoubleIn(a.latch, offsetof(LATCH_INFOS, let), 2.5);
  a.olsr.san = 7;
  SetDoubleIn(a.olsr, offsetof(OLSR_INFOS, delay), 0.125);
  SetDoubleIn(a.olsr, offsetof(OLSR_INFOS, mcp), -8.0);
  a.spd.size = 10;
  a.spd.san[0] = 1;
  a.spd.san[1] = 4;
  for (size_t i = 0; i < 2 * SPD2D_VALUES; ++i)
    SetDoubleIn(a.spd, offsetof(SPD2DPARAMS, dtma1) + i * sizeof(double), 10.0 + i);
  std::memset(&a.fh, 0x44, sizeof a.fh);
  a.as.unoa = 2;
  a.as.san[0] = 3;
  a.as.san[1] = 5;
  a.word = 17;
  a.value = 6.25;
  for (size_t i = 0; i < LATCH_VALUES; ++i) a.latched[i] = -static_cast<double>(i);
  std::memset(a.text, '.', sizeof a.text);
  return a;
}

using Row = varix::test::TableRow<Args>;

constexpr double kRepliedDouble = -77.125;
constexpr int32_t kRepliedLong = 0x5A5A01;
constexpr int32_t kPcapIndex = 0x1234;
constexpr int32_t kSsfIndex = static_cast<int32_t>(0x80000000u | 1);
constexpr int32_t kSsfniList = static_cast<int32_t>(0x80000000u | 2);

const auto kNothing = [](Args&) {};

LinkStream ParamsRequest(const Args& a) {
  LinkStream s = LinkStream::Request().Long(25);
  for (size_t i = 0; i < CTRLRPARAMS_ROWS * CTRLRPARAMS_ROWS; ++i)
    s.Double(DoubleIn(a.params, i * sizeof(double)));
  return s;
}

LinkStream LatchReply() {
  LinkStream s = LinkStream::Reply().Double(11.5).Double(12.5).Long(13).Long(14);
  std::vector<double> latched(LATCH_VALUES);
  for (size_t i = 0; i < LATCH_VALUES; ++i) latched[i] = 1000.0 + i;
  return s.Block(latched.data(), latched.size() * sizeof(double), 8);
}

void LatchReplied(Args& x) {
  SetDoubleIn(x.latch, offsetof(LATCH_INFOS, lst), 11.5);
  SetDoubleIn(x.latch, offsetof(LATCH_INFOS, let), 12.5);
  x.latch.pu = 13;
  x.latch.tu = 14;
  for (size_t i = 0; i < LATCH_VALUES; ++i) x.latched[i] = 1000.0 + i;
}

FileHeader CardFileHeader() {
  FileHeader fh;
  std::memset(&fh, 0, sizeof fh);
  fh.TaskNr = 2;
  std::strcpy(fh.SrcFileName, "cut.src");
  std::strcpy(fh.CncFileName, "cut.cnc");
  std::memset(fh.RevNr, 'R', sizeof fh.RevNr);  // no terminator: copied as it is
  std::strcpy(fh.Zeit, "12:00");
  return fh;
}

std::vector<Row> Rows() {
  const Args a = Sample();
  const FileHeader fh = CardFileHeader();
  return {
      {"wrtp", 128, Waited::Post, [](Args& x) { wrtp(&x.t); return 0; },
       LinkStream::Request().Long(2).Double(3.75), LinkStream::Reply(), kNothing, std::nullopt},
      {"rdtpd", 131, Waited::W, [](Args& x) { rdtpd(&x.t); return 0; },
       LinkStream::Request().Long(2), LinkStream::Reply().Double(kRepliedDouble),
       [](Args& x) { SetDoubleIn(x.t, offsetof(TSRP, tp), kRepliedDouble); }, std::nullopt},
      {"rdrpsync", RDRPSYNC, Waited::W, [](Args& x) { rdrpsync(&x.t); return 0; },
       LinkStream::Request().Long(2), LinkStream::Reply().Double(kRepliedDouble),
       [](Args& x) { SetDoubleIn(x.t, offsetof(TSRP, rp), kRepliedDouble); }, std::nullopt},
      {"rdauxsync", RDAUXSYNC, Waited::W, [](Args& x) { rdauxsync(&x.t); return 0; },
       LinkStream::Request().Long(2), LinkStream::Reply().Double(kRepliedDouble),
       [](Args& x) { SetDoubleIn(x.t, offsetof(TSRP, aux), kRepliedDouble); }, std::nullopt},
      {"rdasmecs", 141, Waited::W, [](Args& x) { rdasmecs(&x.t); return 0; },
       LinkStream::Request().Long(2), LinkStream::Reply().Long(kRepliedLong),
       [](Args& x) { x.t.scratch[3] = kRepliedLong; }, std::nullopt},
      // Its own axis, not the record's; scratch[3] stays.
      {"gettimers", 137, Waited::W, [](Args& x) { gettimers(&x.t, 9); return 0; },
       LinkStream::Request().Long(9), LinkStream::Reply().Long(51).Long(52).Long(53),
       [](Args& x) {
         x.t.scratch[0] = 51;
         x.t.scratch[1] = 52;
         x.t.scratch[2] = 53;
       },
       std::nullopt},

      {"rdrv", RDRV, Waited::W, [](Args& x) { rdrv(17, &x.value); return 0; },
       LinkStream::Request().Long(17), LinkStream::Reply().Double(kRepliedDouble),
       [](Args& x) { x.value = kRepliedDouble; }, std::nullopt},
      {"cm", UPDCD, Waited::Post, [](Args& x) { cm(4, &x.word); return 0; },
       LinkStream::Request().Long(4).Long(17), LinkStream::Reply(), kNothing, std::nullopt},
      // The axis is sent unchecked; the doubles lie at 8, 16, ..., 1800.
      {"scp", 254, Waited::Post, [](Args& x) { scp(25, &x.params); return 0; }, ParamsRequest(a),
       LinkStream::Reply(), kNothing, std::nullopt},
      {"szp", SZP, Waited::Post, [](Args&) { szp(30, 1.5); return 0; },
       LinkStream::Request().Long(30).Double(1.5), LinkStream::Reply(), kNothing, std::nullopt},
      {"szpa", SZPA, Waited::Post, [](Args&) { szpa(-1, 2.5); return 0; },
       LinkStream::Request().Long(-1).Double(2.5), LinkStream::Reply(), kNothing, std::nullopt},
      {"szpr", SZPR, Waited::Post, [](Args&) { szpr(3, -3.5); return 0; },
       LinkStream::Request().Long(3).Double(-3.5), LinkStream::Reply(), kNothing, std::nullopt},

      // 24 bytes: list word, axis, command word, the value at 16.
      {"ssf", SSF, Waited::Post, [](Args&) { ssf(3, 17, 0.75); return 0; },
       LinkStream::Request().Long(1).Long(3).Long(17).Double(0.75), LinkStream::Reply(),
       kNothing, std::nullopt},
      {"ssfi", SSF, Waited::Post, [](Args&) { ssfi(3, 17, 0.75, kPcapIndex); return 0; },
       LinkStream::Request().Long(kSsfIndex).Long(3).Long(kPcapIndex).Long(17).Double(0.75),
       LinkStream::Reply(), kNothing, std::nullopt},
      {"ssfn", SSF, Waited::Post, [](Args& x) { ssfn(&x.as, 17, 0.75); return 0; },
       LinkStream::Request().Long(2).Long(3).Long(5).Long(17).Double(0.75), LinkStream::Reply(),
       kNothing, std::nullopt},
      // The caller's list ends with its two axes and the index word.
      {"ssfni", SSF, Waited::Post, [](Args& x) { ssfni(&x.as, 17, 0.75, kPcapIndex); return 0; },
       LinkStream::Request().Long(kSsfniList).Long(3).Long(5).Long(kPcapIndex).Long(17)
           .Double(0.75),
       LinkStream::Reply(), [](Args& x) { x.as.san[2] = kPcapIndex; }, std::nullopt},

      {"lpr", 132, Waited::Post, [](Args& x) { lpr(&x.latch); return 0; },
       LinkStream::Request().Block(&a.latch, sizeof a.latch, 4), LinkStream::Reply(), kNothing,
       std::nullopt},
      {"lprs", 142, Waited::Post, [](Args& x) { lprs(&x.as, &x.latch); return 0; },
       LinkStream::Request().Long(2).Long(3).Long(5).Block(&a.latch, sizeof a.latch, 4),
       LinkStream::Reply(), kNothing, std::nullopt},
      {"rdlrpr", 133, Waited::W, [](Args& x) { rdlrpr(&x.latch, x.latched); return 0; },
       LinkStream::Request().Long(6), LatchReply(), LatchReplied, std::nullopt},
      {"rdldpr", 134, Waited::W, [](Args& x) { rdldpr(&x.latch, x.latched); return 0; },
       LinkStream::Request().Long(6), LatchReply(), LatchReplied, std::nullopt},
      {"olsr", 135, Waited::Post, [](Args& x) { olsr(&x.olsr); return 0; },
       LinkStream::Request().Block(&a.olsr, sizeof a.olsr, 4), LinkStream::Reply(), kNothing,
       std::nullopt},
      // Sent whole in its packed form: the doubles at 12 and on.
      {"spd2d", RDCAP, Waited::W, [](Args& x) { spd2d(&x.spd); return 0; },
       LinkStream::Request().Block(&a.spd, sizeof a.spd, 8), LinkStream::Reply(), kNothing,
       std::nullopt},

      {"getcnctsrclinenr", 139, Waited::W,
       [](Args& x) { getcnctsrclinenr(3, &x.word); return 0; }, LinkStream::Request().Long(3),
       LinkStream::Reply().Long(kRepliedLong), [](Args& x) { x.word = kRepliedLong; },
       std::nullopt},
      {"getcnctfh", 138, Waited::W, [](Args& x) { getcnctfh(1, &x.fh); return 0; },
       LinkStream::Request().Long(1), LinkStream::Reply().Block(&fh, sizeof fh, 1),
       [fh](Args& x) { x.fh = fh; }, std::nullopt},
      {"getmsgstr", 140, Waited::W, [](Args& x) { return getmsgstr(4, x.text); },
       LinkStream::Request().Long(4), LinkStream::Reply().Long(5).Block("Ready", 5, 1),
       [](Args& x) { std::memcpy(x.text, "Ready", 5); }, 5},
      // The task is sent unchecked, with the buffer's size.
      {"gettskstr", GETTSKSTR, Waited::W,
       [](Args& x) { return gettskstr(7, x.text, sizeof x.text); },
       LinkStream::Request().Long(7).Long(64), LinkStream::Reply().Long(3).Block("N10", 3, 1),
       [](Args& x) { std::memcpy(x.text, "N10", 3); }, 3},

      {"burnaplpar", 136, Waited::W, [](Args&) { burnaplpar(0); return 0; },
       LinkStream::Request(), LinkStream::Reply(), kNothing, std::nullopt},
      {"rdSampleTime", CLPSF, Waited::WThenCleared,
       [](Args& x) { return rdSampleTime(&x.word); }, LinkStream::Request(),
       LinkStream::Reply().Long(500), [](Args& x) { x.word = 500; }, 1},
      // The analog-input block: length 12, RdAIN, axis, channel.
      {"rdAin", WRBLK, Waited::W, [](Args&) { return rdAin(5, 2); },
       LinkStream::Request().Block("\x0c\x00\x03\x00\x05\x00\x00\x00\x02\x00\x00\x00", 12, 2),
       LinkStream::Reply().Long(kRepliedLong), kNothing, kRepliedLong},
  };
}

class SpecialFunction : public varix::test::CommandTable<Args> {};

TEST_P(SpecialFunction, SendsItsRequestAndReadsItsReply) { ExpectExchangeOfRow(Sample()); }

// A card that takes the command and never answers, then one that answers
// with a code of its own: the link's failure count tells how the host
// waited. rdSampleTime waits for the result and clears the count when none
// comes.
TEST_P(SpecialFunction, WaitsForTheResultOnlyWhenItReadsOne) { ExpectWaitOfRow(Sample()); }

INSTANTIATE_TEST_SUITE_P(Rows, SpecialFunction, ::testing::ValuesIn(Rows()),
                         varix::test::RowName());

class SpecialFunctionCard : public varix::test::PlayedCard, public ::testing::Test {};

// Five commands check their number and send 0 for one out of range; the
// rest send what they are given.
TEST_F(SpecialFunctionCard, ChecksOnlyTheNumbersItShould) {
  TSRP t{};
  double value = 0;
  int32_t line = 0;
  FileHeader fh{};
  char text[SPECFUNC_TEXT_MAX];
  CTRLRPARAMS params{};
  const struct {
    const char* name;
    std::function<void(int32_t)> call;
    int32_t given, sent;
  } cases[] = {
      {"rdrv", [&](int32_t an) { rdrv(an, &value); }, 18, 0},
      {"rdrv", [&](int32_t an) { rdrv(an, &value); }, -1, 0},
      {"gettimers", [&](int32_t an) { gettimers(&t, an); }, 18, 0},
      {"gettimers", [&](int32_t an) { gettimers(&t, an); }, 17, 17},
      {"getmsgstr", [&](int32_t an) { getmsgstr(an, text); }, 0x10000, 0},
      {"getcnctsrclinenr", [&](int32_t task) { getcnctsrclinenr(task, &line); }, 4, 0},
      {"getcnctsrclinenr", [&](int32_t task) { getcnctsrclinenr(task, &line); }, 3, 3},
      {"getcnctfh", [&](int32_t task) { getcnctfh(task, &fh); }, 4, 0},
      {"getcnctfh", [&](int32_t task) { getcnctfh(task, &fh); }, -2, 0},
      {"gettskstr", [&](int32_t task) { gettskstr(task, text, 8); }, 4, 4},
      {"scp", [&](int32_t an) { scp(an, &params); }, 25, 25},
      {"cm", [&](int32_t an) { cm(an, &line); }, -3, -3},
      {"szp", [&](int32_t an) { szp(an, 0.0); }, 18, 18},
      {"rdAin", [&](int32_t an) { rdAin(an, 0); }, 40, 40},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.given));
    // rdAin's axis follows the block's two 16-bit words.
    const size_t at = std::string(c.name) == "rdAin" ? 4 : 0;
    EXPECT_EQ(Posted([&] { c.call(c.given); }).LongAt(at), c.sent);
  }
}

// The card's count is held to the receive buffer and to the size the
// caller gave; a negative one copies nothing. The bytes past the copy stay.
TEST_F(SpecialFunctionCard, TextReadersCopyNoMoreThanFits) {
  const std::vector<char> card_text(SPECFUNC_TEXT_MAX, 'c');
  const struct {
    const char* name;
    int32_t opcode;
    int32_t count;  // what the card reports
    std::function<int32_t(char*)> call;
    int32_t copied;
  } cases[] = {
      {"getmsgstr beyond the receive buffer", 140, SPECFUNC_TEXT_MAX + 100,
       [](char* b) { return getmsgstr(1, b); }, SPECFUNC_TEXT_MAX},
      {"getmsgstr negative", 140, -5, [](char* b) { return getmsgstr(1, b); }, 0},
      {"gettskstr beyond its buffer", GETTSKSTR, 12, [](char* b) { return gettskstr(0, b, 8); },
       8},
      {"gettskstr with a negative size", GETTSKSTR, 12,
       [](char* b) { return gettskstr(0, b, -1); }, 0},
      {"gettskstr beyond the receive buffer", GETTSKSTR, 20000,
       [](char* b) { return gettskstr(0, b, 50000); }, SPECFUNC_TEXT_MAX},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    player.Script(c.opcode,
                  LinkStream::Reply().Long(c.count).Block(card_text.data(), card_text.size(), 1));
    std::vector<char> buffer(SPECFUNC_TEXT_MAX + 16, '.');
    EXPECT_EQ(c.call(buffer.data()), c.copied);
    std::vector<char> expected(buffer.size(), '.');
    std::fill_n(expected.begin(), c.copied, 'c');
    EXPECT_EQ(buffer, expected);
  }
}

// The latch state and values sit at fixed places of the receive buffer,
// whatever the stream rule of the host would make of them.
TEST_F(SpecialFunctionCard, LatchReadersTakeTheReplyFromItsFixedPlaces) {
  char* rx = sim.mailbox()->RxSection.buffer;
  const double lst = 21.5, let = 22.5;
  const int32_t pu = 23, tu = 24;
  std::memcpy(rx + 4, &lst, 8);
  std::memcpy(rx + 12, &let, 8);
  std::memcpy(rx + 20, &pu, 4);
  std::memcpy(rx + 24, &tu, 4);
  for (size_t i = 0; i < LATCH_VALUES; ++i) {
    const double v = 0.5 * i;
    std::memcpy(rx + 28 + 8 * i, &v, 8);
  }
  for (auto read : {rdlrpr, rdldpr}) {
    LATCH_INFOS latch{9, 0, 0, 0, 0};
    std::vector<double> values(LATCH_VALUES + 1, -1.0);
    player.SetDefault(Answer::With(LinkStream::Reply()));  // leaves the buffer as it is
    read(&latch, values.data());
    EXPECT_EQ(latch.san, 9);
    EXPECT_EQ(DoubleIn(latch, offsetof(LATCH_INFOS, lst)), lst);
    EXPECT_EQ(DoubleIn(latch, offsetof(LATCH_INFOS, let)), let);
    EXPECT_EQ(latch.pu, pu);
    EXPECT_EQ(latch.tu, tu);
    EXPECT_EQ(values[0], 0.0);
    EXPECT_EQ(values[LATCH_VALUES - 1], 0.5 * (LATCH_VALUES - 1));
    EXPECT_EQ(values[LATCH_VALUES], -1.0);  // 1000 doubles, no more
  }
}

// Refused or unanswered, the sample time reads 0 and the link's failure
// count starts afresh, so the next command waits normally.
TEST_F(SpecialFunctionCard, SampleTimeFailureClearsTheLinksFailureCount) {
  const struct {
    const char* name;
    Answer answer;
  } cases[] = {
      {"refused", Answer::With(LinkStream::Reply().Long(500), -1)},
      {"unanswered", Answer::TakeOnly()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    player.Script(CLPSF, c.answer);
    NearlyTripped();
    int32_t sample = 77;
    EXPECT_EQ(rdSampleTime(&sample), 0);
    EXPECT_EQ(sample, 0);
    EXPECT_EQ(sim.card().FatalAccessErrors, 0);
    WaitUntilTaken();
    player.Script(RDRV, LinkStream::Reply().Double(4.0));
    double value = 0.0;
    rdrv(1, &value);
    EXPECT_EQ(value, 4.0);
  }
}

// Only 0 burns the parameters; any other value posts nothing, but the
// pointer reset still runs under the card's mutex.
TEST_F(SpecialFunctionCard, BurnaplparPostsOnlyForZero) {
  PciCard& card = sim.card();
  for (int32_t an : {7, 100, 101, -1, INT32_MAX}) {
    SCOPED_TRACE(an);
    int32_t word = 1;
    qvMXI_LongToLink(sim.number(), &word);
    ASSERT_NE(card.MXITxPtr.cptr, sim.mailbox()->TxSection.buffer);
    burnaplpar(an);
    EXPECT_EQ(card.MXITxPtr.cptr, sim.mailbox()->TxSection.buffer);
  }
  EXPECT_TRUE(NothingSent());
}

// ssfni needs an entry after the listed axes and a count word without
// flags; without them the list is neither sent nor changed.
TEST_F(SpecialFunctionCard, SsfniWithoutRoomForTheIndexWordSendsNothing) {
  for (uint32_t unoa : {18u, 0x80000002u, 0x20000001u, 0xA0000001u}) {
    SCOPED_TRACE(unoa);
    AS as;
    for (int i = 0; i < AS_MAX_AXES; ++i) as.san[i] = i;
    as.unoa = static_cast<int32_t>(unoa);
    const AS before = as;
    ssfni(&as, 17, 1.0, kPcapIndex);
    EXPECT_EQ(std::memcmp(&as, &before, sizeof as), 0);
  }
  EXPECT_TRUE(NothingSent());
}

// A list whose axes and extra words need more than its 18 entries would
// send axes the caller never listed: ssfn and lprs send nothing for it.
TEST_F(SpecialFunctionCard, ListsThatDoNotFitTheirRecordAreNotSent) {
  LATCH_INFOS latch{};
  for (uint32_t unoa : {19u, 0xFFFFu, 0x80000012u, 0x20000011u}) {
    SCOPED_TRACE(unoa);
    AS as{static_cast<int32_t>(unoa), {3}};
    ssfn(&as, 17, 1.0);
    lprs(&as, &latch);
  }
  EXPECT_TRUE(NothingSent());
}

TEST_F(SpecialFunctionCard, ANullRecordOrValueSendsNothing) {
  LATCH_INFOS latch{};
  double buffer[LATCH_VALUES];
  AS as{1, {2}};
  for (auto call : {wrtp, rdtpd, rdrpsync, rdauxsync, rdasmecs, rdrpd, rddpd}) call(nullptr);
  gettimers(nullptr, 1);
  rdrv(1, nullptr);
  cm(1, nullptr);
  scp(1, nullptr);
  ssfn(nullptr, 1, 1.0);
  ssfni(nullptr, 1, 1.0, 2);
  lpr(nullptr);
  lprs(nullptr, &latch);
  lprs(&as, nullptr);
  for (auto read : {rdlrpr, rdldpr}) {
    read(nullptr, buffer);
    read(&latch, nullptr);
  }
  olsr(nullptr);
  spd2d(nullptr);
  getcnctsrclinenr(1, nullptr);
  getcnctfh(1, nullptr);
  EXPECT_EQ(getmsgstr(1, nullptr), -4);
  EXPECT_EQ(gettskstr(1, nullptr, 10), -4);
  EXPECT_EQ(rdSampleTime(nullptr), 0);
  EXPECT_TRUE(NothingSent());
}

// On a card without mailbox nothing crosses, the fast reads give 0 and
// ssfni leaves the caller's count word without its flag.
TEST(SpecialFunctionNoMailbox, CommandsDoNothingAndFastReadsGiveZero) {
  SimCard sim("tx49,bank=1,os=hung");
  ASSERT_EQ(sim.open_result(), 39);
  TSRP t;
  std::memset(&t, 0x33, sizeof t);
  t.an = 3;
  rdrpd(&t);
  rddpd(&t);
  EXPECT_EQ(DoubleIn(t, offsetof(TSRP, rp)), 0.0);
  EXPECT_EQ(DoubleIn(t, offsetof(TSRP, dp)), 0.0);
  AS as{2, {3, 5}};
  ssfni(&as, 17, 1.0, kPcapIndex);
  EXPECT_EQ(as.unoa, 2);
  EXPECT_EQ(as.san[2], kPcapIndex);
  char text[8] = {};
  EXPECT_EQ(getmsgstr(1, text), -4);
  EXPECT_EQ(rdAin(1, 2), -4);
  int32_t sample = 5;
  EXPECT_EQ(rdSampleTime(&sample), 0);
  EXPECT_EQ(sample, 0);
}

// The fast reads take rp and dp in the scales of aqp_rpd and aqp_dpd, at
// the stride the card publishes.
TEST(SpecialFunctionFastRead, DividesByTheDisplayScales) {
  SimCard sim("gt64115,os=hung");
  constexpr int32_t kGdcOffset = 0x60000, kStride = 3000;
  auto& pointers = sim.mailbox()->Pointers.K5OrvexApi;
  pointers.OffsetGdC = kGdcOffset;
  pointers.StructSizeGdC = kStride;
  ASSERT_EQ(qvMXI_Open(sim.number()), 0);
  GDC& block = *reinterpret_cast<GDC*>(sim.window() + kGdcOffset + 4 * kStride);
  block.rp = 90.0;
  block.dp = -60.0;
  block.aqp_rp.ival = 9.0;  // not these
  block.aqp_dp.ival = 9.0;
  block.aqp_rpd.ival = 4.0;
  block.aqp_dpd.ival = 3.0;
  TSRP t;
  std::memset(&t, 0, sizeof t);
  t.an = 4;
  TSRP expected = t;
  SetDoubleIn(expected, offsetof(TSRP, rp), 22.5);
  rdrpd(&t);
  EXPECT_EQ(std::memcmp(&t, &expected, sizeof t), 0);
  SetDoubleIn(expected, offsetof(TSRP, dp), -20.0);
  rddpd(&t);
  EXPECT_EQ(std::memcmp(&t, &expected, sizeof t), 0);
}

// Another thread holds the card's mutex until the test lets it go, on a
// card whose system runs.
class SpecialFunctionHeldMutex : public varix::test::HeldCardMutex {
 protected:
  SpecialFunctionHeldMutex() : HeldCardMutex("gt64115") {}
  bool Running() { return qvMXI_CheckOrvexRunning(sim.number(), 0.1) == 1; }
};

// The reset waits for the mutex: until the holder lets go, the card's
// system still runs.
TEST_F(SpecialFunctionHeldMutex, CpuSoftResetWaitsForTheCardsMutex) {
  std::thread reset([] { CpuSoftReset(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  bool running_while_held = false;
  Release([&] { running_while_held = Running(); });
  reset.join();
  EXPECT_TRUE(running_while_held);
  EXPECT_FALSE(Running());
}

TEST_F(SpecialFunctionHeldMutex, CpuSoftResetWithoutTheMutexLeavesTheCardAlone) {
  CpuSoftReset();  // gives up after the mutex's time limit
  Release();
  EXPECT_TRUE(Running());
}

TEST_F(SpecialFunctionHeldMutex, SelectIrqAndSelectQpramAddressWaitForARunningCommand) {
  std::atomic<bool> released{false};
  std::promise<int> irq;
  std::promise<bool> waited;
  std::thread caller([&] {
    irq.set_value(SelectIrq(5) + SelectQpramAddress(0xD000));
    waited.set_value(released.load());
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  Release([&] { released = true; });
  caller.join();
  EXPECT_EQ(irq.get_future().get(), 0);
  EXPECT_TRUE(waited.get_future().get());
}

TEST_F(SpecialFunctionCard, ExportsWithoutCardWorkSendNothing) {
  for (int irq : {0, 5, -1}) EXPECT_EQ(SelectIrq(irq), 0);
  for (unsigned segment : {0u, 0xD000u, 0xFFFFFFFFu}) EXPECT_EQ(SelectQpramAddress(segment), 0);
  sim.card().FatalAccessErrors = kTripped;
  int fae = 7, ba = 8;
  ReadLinkStatus(&fae, &ba);
  EXPECT_EQ(fae, 0);
  EXPECT_EQ(ba, 0);
  ReadLinkStatus(nullptr, nullptr);
  EXPECT_TRUE(NothingSent());
}

// The low 32 bits of the address, read as a signed value.
TEST(SpecialFunctionAddress, IsTheLowWordOfTheAddressAsSignedValue) {
  const struct {
    uintptr_t address;
    int32_t expected;
  } cases[] = {
      {0x12345678u, 0x12345678},
      {static_cast<uintptr_t>(0x7F0080000010ull), static_cast<int32_t>(0x80000010u)},
      {static_cast<uintptr_t>(0x7FFFFFFFFFFCull), -4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(IntToPointer(reinterpret_cast<int*>(c.address)), c.expected);
    EXPECT_EQ(DblToPointer(reinterpret_cast<double*>(c.address)), c.expected);
    EXPECT_EQ(CharToPointer(reinterpret_cast<char*>(c.address)), c.expected);
  }
}

}  // namespace

// The axis parameter and state commands, row by row, with the test playing
// the card: what the card receives, how the host waits, what it reads back
// and what it returns. Then the fast reads straight from the card's
// per-axis block.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "packed_doubles.h"
#include "played_card.h"
#include "varix/varix.h"

namespace {

using varix::test::Answer;
using varix::test::DoubleAt;
using varix::test::kCardCode;
using varix::test::kTripped;
using varix::test::LinkStream;
using varix::test::PlayedCard;
using varix::test::SetDoubleAt;
using varix::test::SimCard;
using varix::test::Waited;

// Everything a command may send from or read into.
struct Args {
  TSRP t;
  double value;
  TRU tru;
};
// A padding byte would hold no defined value and could make two equal argument sets compare as
// different.
static_assert(sizeof(Args) == 256, "compared byte for byte: no padding");

// Gives the same bytes at each call. The rows build their expected requests from one sample while
// the tests run on another, so any variation between calls would fail the comparison. The record
// is zeroed first because the bytes are compared too.
Args Sample() {
  Args a;
  std::memset(&a, 0, sizeof a);
  a.t.an = 2;
  // Every double of the record its own value: kp 1.5, ki 2.5, ...
  for (size_t offset = offsetof(TSRP, kp), i = 0; offset < offsetof(TSRP, mcp); offset += 8, ++i)
    SetDoubleAt(a.t, offset, 1.5 + static_cast<double>(i));
  // The integers differ from each other and from the axis number 2, so a command that sends the
  // wrong one is noticed.
  a.t.mcp = 41;
  a.t.axst.status_word = 0x42;
  a.t.lsm = 43;
  a.value = 6.25;
  a.tru = {300, 400};
  return a;
}

using Row = varix::test::TableRow<Args>;

// The replied values occur nowhere in the sample, so finding one in a field proves that it came
// from the card. This one is exact in binary and compares without tolerance.
constexpr double kRepliedDouble = -77.125;
constexpr int32_t kRepliedLong = 0x5A5A01;

using RecordExport = void (*)(TSRP*);

// Builds the row of a command that sends the axis number and one double. The request holds the
// value at the given offset, so for wrjac it is the long 2 and then the sample's jac. The reply is
// empty and the change function does nothing: the caller's record must come back unaltered. The
// closing nullopt stands for an export without a result; the 0 only satisfies the call's type.
Row Write(const char* name, RecordExport fn, int32_t opcode, Waited mode, size_t field) {
  const Args a = Sample();
  return {name, opcode, mode, [fn](Args& x) { fn(&x.t); return 0; },
          LinkStream::Request().Long(a.t.an).Double(DoubleAt(a.t, field)), LinkStream::Reply(),
          [](Args&) {}, std::nullopt};
}

// The mirror of Write: only the axis number goes out and the card replies with one double. The
// change function stores that double at the same offset of the expected arguments, so a value
// landing in a neighbouring field fails.
Row ReadDouble(const char* name, RecordExport fn, int32_t opcode, size_t field) {
  const Args a = Sample();
  return {name, opcode, Waited::W, [fn](Args& x) { fn(&x.t); return 0; },
          LinkStream::Request().Long(a.t.an), LinkStream::Reply().Double(kRepliedDouble),
          [field](Args& x) { SetDoubleAt(x.t, field, kRepliedDouble); }, std::nullopt};
}

// Takes a function instead of an offset, because the integer targets differ in shape: mcp is a
// plain member, the axis state sits in a nested one.
Row ReadLong(const char* name, RecordExport fn, int32_t opcode, std::function<void(Args&)> replied) {
  const Args a = Sample();
  return {name, opcode, Waited::W, [fn](Args& x) { fn(&x.t); return 0; },
          LinkStream::Request().Long(a.t.an), LinkStream::Reply().Long(kRepliedLong),
          std::move(replied), std::nullopt};
}

// Every byte but those of the axis number is 0x11, so the rdap row can rebuild the expected record
// with one memset. Axis 2 is asked for and 9 comes back, which shows that the reply overwrites the
// whole record.
LinkStream SampleRecordReply() {
  TSRP record;
  std::memset(&record, 0x11, sizeof record);
  record.an = 9;  // the card answered for another axis: its number stays
  return LinkStream::Reply().Block(&record, sizeof record, 8);
}

std::vector<Row> Rows() {
  // The requests below are built from this copy, not from the arguments of the call, so a command
  // that changes its input before sending does not go unnoticed.
  const Args a = Sample();
  // Each row gives the opcode, how the host waits, the call, the expected request, the card's
  // reply, the change to the arguments and the result. The mode differs between similar commands:
  // wrdp is only posted, wrrp waits in mode W and shp in mode C. wrlp and wrlpndx send the same
  // field lp and differ in their opcode alone. Rows that expect a result state it: the replied
  // long for rdaxstb, 0 for the mode-Z commands.
  std::vector<Row> rows = {
      Write("wrjac", wrjac, WRJAC, Waited::Post, offsetof(TSRP, jac)),
      Write("wrjvl", wrjvl, WRJVL, Waited::Post, offsetof(TSRP, jvl)),
      Write("wrjtvl", wrjtvl, WRJTVL, Waited::Post, offsetof(TSRP, jtvl)),
      Write("wrhac", wrhac, WRHAC, Waited::Post, offsetof(TSRP, hac)),
      Write("wrhvl", wrhvl, WRHVL, Waited::Post, offsetof(TSRP, hvl)),
      Write("wrrp", wrrp, WRRP, Waited::W, offsetof(TSRP, rp)),
      Write("wrdp", wrdp, WRDP, Waited::Post, offsetof(TSRP, dp)),
      Write("shp", shp, SHP, Waited::C, offsetof(TSRP, tp)),
      Write("wrsll", wrsll, WRSLL, Waited::Post, offsetof(TSRP, sll)),
      Write("wrslr", wrslr, WRSLR, Waited::Post, offsetof(TSRP, slr)),
      Write("wripw", wripw, WRIPW, Waited::Post, offsetof(TSRP, ipw)),
      Write("wrmpe", wrmpe, WRMPE, Waited::Post, offsetof(TSRP, mpe)),
      Write("wrsdec", wrsdec, WRSDEC, Waited::Post, offsetof(TSRP, sdec)),
      Write("wrgf", wrgf, WRGF, Waited::Post, offsetof(TSRP, gf)),
      Write("wrlp", wrlp, WRLP, Waited::W, offsetof(TSRP, lp)),
      Write("wraux", wraux, WRAUX, Waited::W, offsetof(TSRP, aux)),
      Write("wrlpndx", wrlpndx, WRLPNDX, Waited::W, offsetof(TSRP, lp)),
      {"wrmcp", WRMCP, Waited::Post, [](Args& x) { wrmcp(&x.t); return 0; },
       LinkStream::Request().Long(a.t.an).Long(a.t.mcp), LinkStream::Reply(), [](Args&) {},
       std::nullopt},

      ReadLong("rdaxst", rdaxst, RDAXST, [](Args& x) { x.t.axst.status_word = kRepliedLong; }),
      ReadDouble("rdjac", rdjac, RDJAC, offsetof(TSRP, jac)),
      ReadDouble("rdjvl", rdjvl, RDJVL, offsetof(TSRP, jvl)),
      ReadDouble("rdjtvl", rdjtvl, RDJTVL, offsetof(TSRP, jtvl)),
      ReadDouble("rdhac", rdhac, RDHAC, offsetof(TSRP, hac)),
      ReadDouble("rdhvl", rdhvl, RDHVL, offsetof(TSRP, hvl)),
      ReadLong("rdmcp", rdmcp, RDMCP, [](Args& x) { x.t.mcp = kRepliedLong; }),
      ReadDouble("rdsll", rdsll, RDSLL, offsetof(TSRP, sll)),
      ReadDouble("rdslr", rdslr, RDSLR, offsetof(TSRP, slr)),
      ReadDouble("rdipw", rdipw, RDIPW, offsetof(TSRP, ipw)),
      ReadDouble("rdmpe", rdmpe, RDMPE, offsetof(TSRP, mpe)),
      ReadDouble("rdsdec", rdsdec, RDSDEC, offsetof(TSRP, sdec)),
      ReadDouble("rdgf", rdgf, RDGF, offsetof(TSRP, gf)),
      ReadDouble("rdlp", rdlp, RDLP, offsetof(TSRP, lp)),
      ReadDouble("rdaux", rdaux, RDAUX, offsetof(TSRP, aux)),
      ReadDouble("rdlpndx", rdlpndx, RDLPNDX, offsetof(TSRP, lp)),

      {"uf", UF_K5, Waited::Post, [](Args& x) { uf(&x.t); return 0; },
       LinkStream::Request().Long(a.t.an).Double(a.t.kp).Double(a.t.ki).Double(a.t.kd)
           .Double(a.t.kpl).Double(a.t.kfca).Double(a.t.kfcv),
       LinkStream::Reply(), [](Args&) {}, std::nullopt},
      {"rdf", RDF, Waited::W, [](Args& x) { rdf(&x.t); return 0; }, LinkStream::Request().Long(a.t.an),
       LinkStream::Reply().Double(10).Double(11).Double(12).Double(13).Double(14).Double(15),
       [](Args& x) {
         // The six replied values rise by one in the order in which they are read, so two swapped
         // gains would show. The uf row sends the same six fields in the same order.
         x.t.kp = 10;
         x.t.ki = 11;
         x.t.kd = 12;
         x.t.kpl = 13;
         x.t.kfca = 14;
         x.t.kfcv = 15;
       },
       std::nullopt},
      {"rdap", RDAP, Waited::W, [](Args& x) { rdap(&x.t); return 0; }, LinkStream::Request().Long(a.t.an),
       SampleRecordReply(),
       [](Args& x) {
         // Nothing of the caller's record survives this command, not even its axis number.
         std::memset(&x.t, 0x11, sizeof x.t);
         x.t.an = 9;
       },
       std::nullopt},
      {"ctru", CTRU, Waited::Post, [](Args& x) { ctru(&x.tru); return 0; },
       LinkStream::Request().Long(a.tru.pu).Long(a.tru.tu), LinkStream::Reply(), [](Args&) {},
       std::nullopt},

      {"azo", AZO, Waited::Post, [](Args&) { azo(-5); return 0; }, LinkStream::Request().Long(-5),
       LinkStream::Reply(), [](Args&) {}, std::nullopt},
      {"lps", LPS, Waited::Post, [](Args&) { lps(4, 6); return 0; },
       LinkStream::Request().Long(4).Long(6), LinkStream::Reply(), [](Args&) {}, std::nullopt},
      {"rdaxstb", RDAXSTB, Waited::W, [](Args&) { return rdaxstb(4, 13); },
       LinkStream::Request().Long(4).Long(13), LinkStream::Reply().Long(kRepliedLong),
       [](Args&) {}, kRepliedLong},
      {"wrJerkRel", WRJERKREL, Waited::Post, [](Args& x) { wrJerkRel(4, &x.value); return 0; },
       LinkStream::Request().Long(4).Double(a.value), LinkStream::Reply(), [](Args&) {},
       std::nullopt},
      {"rdJerkRel", RDJERKREL, Waited::W, [](Args& x) { rdJerkRel(4, &x.value); return 0; },
       LinkStream::Request().Long(4), LinkStream::Reply().Double(kRepliedDouble),
       [](Args& x) { x.value = kRepliedDouble; }, std::nullopt},
      {"wrJerk", WRJERK, Waited::Post, [](Args& x) { wrJerk(4, &x.value); return 0; },
       LinkStream::Request().Long(4).Double(a.value), LinkStream::Reply(), [](Args&) {},
       std::nullopt},
      {"rdJerk", RDJERK, Waited::W, [](Args& x) { rdJerk(4, &x.value); return 0; },
       LinkStream::Request().Long(4), LinkStream::Reply().Double(kRepliedDouble),
       [](Args& x) { x.value = kRepliedDouble; }, std::nullopt},
      {"wrdpoffset", WRSTPOFF, Waited::Z, [](Args& x) { return wrdpoffset(4, &x.value); },
       LinkStream::Request().Long(4).Double(a.value), LinkStream::Reply(), [](Args&) {}, 0},
      {"rddpoffset", RDSTPOFF, Waited::Z, [](Args& x) { return rddpoffset(4, &x.value); },
       LinkStream::Request().Long(4), LinkStream::Reply().Double(kRepliedDouble),
       [](Args& x) { x.value = kRepliedDouble; }, 0},
      {"wrdvoffset", WRDVOFFSET, Waited::Z, [](Args& x) { return wrdvoffset(4, &x.value); },
       LinkStream::Request().Long(4).Double(a.value), LinkStream::Reply(), [](Args&) {}, 0},
      {"rddvoffset", RDDVOFFSET, Waited::Z, [](Args& x) { return rddvoffset(4, &x.value); },
       LinkStream::Request().Long(4), LinkStream::Reply().Double(kRepliedDouble),
       [](Args& x) { x.value = kRepliedDouble; }, 0},
  };
  return rows;
}

// Adds nothing to the table fixture but a suite name of its own. Each row runs twice, once for the
// data exchanged and once for the waiting.
class AxisCommand : public varix::test::CommandTable<Args> {};

// The arguments have to be the sample the rows were built from; with other values the expected
// requests would not match.
TEST_P(AxisCommand, SendsItsRequestAndReadsItsReply) { ExpectExchangeOfRow(Sample()); }

// A card that takes the command without answering, then one that answers
// with an error code of its own: the counter tells what the post waited
// for.
TEST_P(AxisCommand, WaitsAsItsModeSays) { ExpectWaitOfRow(Sample()); }

INSTANTIATE_TEST_SUITE_P(Rows, AxisCommand, ::testing::ValuesIn(Rows()), varix::test::RowName());

// For the cases that do not fit a row: failing waits, null arguments and a link that has tripped.
// The played card comes from the first base.
class AxisCommandFailure : public PlayedCard, public ::testing::Test {};

// The mode-Z readers never leave a stale value behind: a card code or a
// time-out is returned and the value becomes 0.0.
TEST_F(AxisCommandFailure, ModeZReadersClearTheValueWhenTheWaitFails) {
  using Reader = int (*)(int, double*);
  const struct {
    const char* name;
    Reader read;
    int32_t opcode;
  } readers[] = {{"rddpoffset", rddpoffset, RDSTPOFF}, {"rddvoffset", rddvoffset, RDDVOFFSET}};
  for (const auto& reader : readers) {
    SCOPED_TRACE(reader.name);
    // The card sends a usable double together with its error code. The code has to win: the caller
    // gets 0.0 and not -77.125.
    player.Script(reader.opcode, LinkStream::Reply().Double(kRepliedDouble), kCardCode);
    // Starts away from zero, so the 0.0 found afterwards must have been stored by the reader.
    double value = 1.0;
    EXPECT_EQ(reader.read(4, &value), kCardCode);
    EXPECT_EQ(value, 0.0);

    // The second way to fail: the command is taken but no answer comes, so the wait runs out and
    // gives -4 instead of a card code.
    player.Script(reader.opcode, Answer::TakeOnly());
    NearlyTripped(10);
    value = 1.0;
    EXPECT_EQ(reader.read(4, &value), -4);
    EXPECT_EQ(value, 0.0);
    // The outstanding command has to be taken before the next reader is scripted, or it would
    // still occupy the mailbox.
    WaitUntilTaken();
    // Without this the second reader would meet a tripped link and fail at once, so its card code
    // would never be seen.
    qv_ClearFatalAccessErrors(sim.number());
  }
}

// A null record or value: nothing reaches the card, and the commands with a
// result report -4.
TEST_F(AxisCommandFailure, ANullRecordOrValueSendsNothing) {
  // Includes the fast reads such as rdrp, which fetch from the card's RAM and send no command even
  // with a valid record; for them the check is that a null record is tolerated.
  const RecordExport records[] = {
      wrjac, wrjvl, wrjtvl, wrhac, wrhvl, wrrp, wrdp, shp, wrmcp, wrsll, wrslr, wripw, wrmpe,
      wrsdec, wrgf, wrlp, wraux, wrlpndx, rdaxst, rdjac, rdjvl, rdjtvl, rdhac, rdhvl, rdmcp,
      rdsll, rdslr, rdipw, rdmpe, rdsdec, rdgf, rdlp, rdaux, rdlpndx, rddp, rdrp, rdtp, rddv,
      rdaxstf, rdlsm, rdauxf, uf, rdf, rdap,
  };
  for (RecordExport call : records) call(nullptr);
  ctru(nullptr);
  // These four return nothing, so they are covered only by the check at the end that no command
  // was sent.
  for (auto call : {wrJerkRel, rdJerkRel, wrJerk, rdJerk}) call(4, nullptr);
  const struct {
    const char* name;
    int (*call)(int, double*);
  } results[] = {{"rdpeaux", rdpeaux},       {"wrdpoffset", wrdpoffset},
                 {"rddpoffset", rddpoffset}, {"wrdvoffset", wrdvoffset},
                 {"rddvoffset", rddvoffset}};
  // rdpeaux reports -4 as well, although it is a fast read and not a command.
  for (const auto& r : results) EXPECT_EQ(r.call(4, nullptr), -4) << r.name;
  // One check after all the calls is enough, because a single request from any of them would make
  // it fail.
  EXPECT_TRUE(NothingSent());
}

// A card that never answers: the command returns once the poll counter
// reaches the link's limit (here from ten polls short of it) with what the
// receive buffer held; later commands fail at once, though they still reach
// the card, until the counter is cleared.
TEST_F(AxisCommandFailure, ACardThatNeverAnswersTripsTheLinkUntilCleared) {
  const double stale = 12.5;
  std::memcpy(sim.mailbox()->RxSection.buffer + 4, &stale, sizeof stale);  // offset 130912
  player.Script(RDJAC, Answer::TakeOnly());
  NearlyTripped(10);
  TSRP t;
  std::memset(&t, 0, sizeof t);
  rdjac(&t);
  EXPECT_EQ(double{t.jac}, stale);
  EXPECT_GE(sim.card().FatalAccessErrors, kTripped);

  WaitUntilTaken();
  double value = 1.0;
  player.Script(RDSTPOFF, LinkStream::Reply().Double(3.0));
  EXPECT_EQ(rddpoffset(1, &value), -4);
  EXPECT_TRUE(player.WaitForRequests(2));
  EXPECT_EQ(value, 0.0);

  WaitUntilTaken();
  qv_ClearFatalAccessErrors(sim.number());
  player.Script(RDSTPOFF, LinkStream::Reply().Double(3.0));
  EXPECT_EQ(rddpoffset(1, &value), 0);
  EXPECT_EQ(value, 3.0);
}

// The fast reads: the card's per-axis blocks lie at the offset and with the
// stride that the card publishes in the mailbox, here a stride smaller than
// the declared block.
constexpr int32_t kGdcOffset = 0x60000;
// Axis 3 starts at 0x60000 + 3 * 3000 = 0x62328. Code that stepped by the size of the declared
// block would look further on. 3000 is a multiple of 8, so the doubles in each block stay aligned.
constexpr int32_t kStride = 3000;

// The three functions run in this order: the card's block is filled, the expected copy is edited,
// and the export is called and compared with that copy. The record and the value are both passed
// along, though an export uses only one of them.
struct FastRead {
  const char* name;
  std::function<void(GDC&)> card;                // what the card holds
  std::function<int(TSRP&, double&)> call;       // the export; its result or 0
  std::function<void(TSRP&, double&, bool)> expect;  // with the block, or 0 without
};

// Position-like values are divided by a factor from the same block: rp gives 1000 / 4 = 250, dp
// gives -90 / 3 = -30, tp gives 7 / 2 = 3.5 and the velocity 5 / 0.5 = 10. The state word, lsm and
// the fast aux value are handed over as they are.
std::vector<FastRead> FastReads() {
  // Some rows set a second factor to catch a wrong choice. For rddp it is 7, which would give
  // about -12.86 instead of -30. For rdauxf it is 4, which would give 0.6875 where 2.75 is due.
  // rdpeaux does use the factor of rp: 10 / 4 = 2.5.
  return {
      {"rdrp", [](GDC& g) { g.rp = 1000.0; g.aqp_rp.ival = 4.0; },
       [](TSRP& t, double&) { rdrp(&t); return 0; },
       [](TSRP& t, double&, bool block) { t.rp = block ? 250.0 : 0.0; }},
      {"rddp", [](GDC& g) { g.dp = -90.0; g.aqp_dp.ival = 3.0; g.aqp_rp.ival = 7.0; },
       [](TSRP& t, double&) { rddp(&t); return 0; },
       [](TSRP& t, double&, bool block) { t.dp = block ? -30.0 : 0.0; }},
      {"rdtp", [](GDC& g) { g.tp = 7.0; g.aqp_tp.ival = 2.0; },
       [](TSRP& t, double&) { rdtp(&t); return 0; },
       [](TSRP& t, double&, bool block) { t.tp = block ? 3.5 : 0.0; }},
      {"rddv", [](GDC& g) { g.vdn = 5.0; g.aqp_dv.ival = 0.5; },
       [](TSRP& t, double&) { rddv(&t); return 0; },
       [](TSRP& t, double&, bool block) { t.dv = block ? 10.0 : 0.0; }},
      {"rdaxstf", [](GDC& g) { g.axst_fast = 0x12345; },
       [](TSRP& t, double&) { rdaxstf(&t); return 0; },
       [](TSRP& t, double&, bool block) { t.axst.status_word = block ? 0x12345 : 0; }},
      {"rdlsm", [](GDC& g) { g.lsm = 77; }, [](TSRP& t, double&) { rdlsm(&t); return 0; },
       [](TSRP& t, double&, bool block) { t.lsm = block ? 77 : 0; }},
      {"rdauxf", [](GDC& g) { g.aux_fast = 2.75; g.aqp_rp.ival = 4.0; },
       [](TSRP& t, double&) { rdauxf(&t); return 0; },
       [](TSRP& t, double&, bool block) { t.aux = block ? 2.75 : 0.0; }},
      {"rdpeaux", [](GDC& g) { g.PosErrAux = 10.0; g.aqp_rp.ival = 4.0; },
       [](TSRP& t, double& v) { return rdpeaux(t.an, &v); },
       [](TSRP&, double& v, bool block) { v = block ? 2.5 : 0.0; }},
  };
}

// Prints the name alone, as the functions in the struct have no readable form.
void PrintTo(const FastRead& read, std::ostream* os) { *os << read.name; }

// Holds no card itself: each test builds its own, one with a mailbox and one without, and shares
// only the comparison.
class AxisFastRead : public ::testing::TestWithParam<FastRead> {
 protected:
  // Reads axis `an` and checks that exactly the export's target changed.
  static void ReadAndExpect(const FastRead& read, int an, bool block) {
    TSRP t;
    // A pattern in every byte makes a stray write visible anywhere in the record, since the
    // comparison below covers all of it.
    std::memset(&t, 0x33, sizeof t);
    t.an = an;
    double value = 1.0;
    // The expectation starts as a copy and only the export's target is edited, so everything else
    // is required to stay, including the value of 1.0 where the export works on the record.
    TSRP expected_t = t;
    double expected_value = value;
    read.expect(expected_t, expected_value, block);
    // The result is 0 with or without a block: an axis out of range is no error for rdpeaux, only
    // a null pointer is.
    EXPECT_EQ(read.call(t, value), 0);
    EXPECT_EQ(std::memcmp(&t, &expected_t, sizeof t), 0);
    EXPECT_EQ(value, expected_value);
  }
};

TEST_P(AxisFastRead, ReadsTheAxisBlockAtTheCardsStride) {
  SimCard sim("gt64115,os=hung");
  auto& pointers = sim.mailbox()->Pointers.K5OrvexApi;
  // The offset and stride have to be in the mailbox before the card is opened again below, as the
  // reads go by what the open finds there.
  pointers.OffsetGdC = kGdcOffset;
  pointers.StructSizeGdC = kStride;
  ASSERT_EQ(qvMXI_Open(sim.number()), 0);
  // Computes the block address from the published values, independently of the exports, so the
  // test writes where a correct read has to look. It does no range check, which lets the test fill
  // a block past the last axis.
  auto block = [&](int an) -> GDC& {
    return *reinterpret_cast<GDC*>(sim.window() + kGdcOffset + an * kStride);
  };
  GetParam().card(block(3));
  ReadAndExpect(GetParam(), 3, true);
  // Past the 18 blocks nothing is read, however the card's RAM looks there.
  GetParam().card(block(18));
  // The valid axes are 0 to 17, so 18 is the first one refused. Its place in RAM was just filled
  // with usable data; without the bound, rdrp would store 250.0 here instead of 0.0.
  ReadAndExpect(GetParam(), 18, false);
  ReadAndExpect(GetParam(), -1, false);
}

TEST_P(AxisFastRead, StoresZeroOnACardWithoutMailbox) {
  SimCard sim("tx49,bank=1,os=hung");
  // Makes sure that the open failed with 39, the case meant here. Otherwise the zeros below could
  // come from a mailbox that is merely empty.
  ASSERT_EQ(sim.open_result(), 39);
  // Axis 3 is a valid number, so the zero is due to the card alone. The target is still written
  // and not left with its old content.
  ReadAndExpect(GetParam(), 3, false);
}

// Each export runs through both tests, and the test names are taken from the rows.
INSTANTIATE_TEST_SUITE_P(Exports, AxisFastRead, ::testing::ValuesIn(FastReads()),
                         varix::test::RowName());

}  // namespace

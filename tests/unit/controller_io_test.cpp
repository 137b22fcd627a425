// Digital I/O, LEDs, shared values and raw blocks, with the test playing the
// card: what the card receives, how the host waits, what it reads back and
// returns. Then the direct accesses to the axis blocks and to the shared
// integers and doubles in card RAM.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "played_card.h"
#include "varix/io.h"
#include "varix/varix.h"

namespace {

using varix::test::Answer;
using varix::test::LinkStream;
using varix::test::PlayedCard;
using varix::test::SimCard;
using varix::test::Waited;

// Everything a command may send from or read into.
struct Args {
  TSRP t;
  CIBUF ci;
};
static_assert(sizeof(Args) == sizeof(TSRP) + sizeof(CIBUF), "compared byte for byte");

Args Sample() {
  Args a;
  std::memset(&a, 0x33, sizeof a);
  a.t.an = 2;
  a.t.epc = 0x55;
  a.t.digi = 0x11;
  a.t.digo = 0x22;
  a.t.ifs = 0x44;
  for (int i = 0; i < MXI_USER_VALUES; ++i) a.ci.civals[i] = 1000 + i;
  return a;
}

constexpr int32_t kReplied = 0x5A5A01;

using Row = varix::test::TableRow<Args>;

using RecordExport = void (*)(TSRP*);
using BitWrite = void (*)(int32_t, int32_t, int32_t);
using BitRead = int32_t (*)(int32_t, int32_t);
using ValueWrite = void (*)(int32_t);
using ValueRead = int32_t (*)();

// Sends the axis number and one word of the record, nothing back.
Row SendsWord(const char* name, RecordExport fn, int32_t opcode, Waited mode, int32_t TSRP::*word) {
  const Args a = Sample();
  return {name, opcode, mode, [fn](Args& x) { fn(&x.t); return 0; },
          LinkStream::Request().Long(a.t.an).Long(a.t.*word), LinkStream::Reply()};
}

// Sends the axis number, reads one word of the record.
Row ReadsWord(const char* name, RecordExport fn, int32_t opcode, int32_t TSRP::*word) {
  const Args a = Sample();
  return {name, opcode, Waited::W, [fn](Args& x) { fn(&x.t); return 0; },
          LinkStream::Request().Long(a.t.an), LinkStream::Reply().Long(kReplied),
          [word](Args& x) { x.t.*word = kReplied; }};
}

Row WritesBit(const char* name, BitWrite fn, int32_t opcode) {
  return {name, opcode, Waited::Post, [fn](Args&) { fn(4, 13, 1); return 0; },
          LinkStream::Request().Long(4).Long(13).Long(1), LinkStream::Reply()};
}

Row ReadsBit(const char* name, BitRead fn, int32_t opcode) {
  return {name, opcode, Waited::W, [fn](Args&) { return fn(4, 13); },
          LinkStream::Request().Long(4).Long(13), LinkStream::Reply().Long(kReplied),
          [](Args&) {}, kReplied};
}

Row WritesValue(const char* name, ValueWrite fn, int32_t opcode) {
  return {name, opcode, Waited::Post, [fn](Args&) { fn(-9); return 0; },
          LinkStream::Request().Long(-9), LinkStream::Reply()};
}

Row ReadsValue(const char* name, ValueRead fn, int32_t opcode) {
  return {name, opcode, Waited::W, [fn](Args&) { return fn(); }, LinkStream::Request(),
          LinkStream::Reply().Long(kReplied), [](Args&) {}, kReplied};
}

std::vector<Row> Rows() {
  const Args a = Sample();
  return {
      SendsWord("rifs", rifs, RIFS, Waited::C, &TSRP::ifs),
      SendsWord("rasms", rasms, RIFS, Waited::C, &TSRP::ifs),
      SendsWord("rdigi", rdigi, RDIGI, Waited::C, &TSRP::digi),
      SendsWord("wrdigo", wrdigo, WRDIGO, Waited::Post, &TSRP::digo),
      SendsWord("wrasmo", wrasmo, WRDIGO, Waited::Post, &TSRP::digo),
      WritesBit("wrdigob", wrdigob, WRDIGOB),
      WritesBit("wrasmob", wrasmob, WRDIGOB),
      ReadsBit("rddigib", rddigib, RDDIGIB),
      ReadsBit("rdasmib", rdasmib, RDDIGIB),
      {"rdifs", RDIFS, Waited::W, [](Args& x) { return rdifs(&x.t); },
       LinkStream::Request().Long(a.t.an), LinkStream::Reply().Long(kReplied),
       [](Args& x) { x.t.ifs = kReplied; }, 0},
      ReadsWord("rdasms", rdasms, RDIFS, &TSRP::ifs),
      ReadsBit("rdifsb", rdifsb, RDIFSB),
      ReadsBit("rdasmsb", rdasmsb, RDIFSB),
      ReadsWord("rdepc", rdepc, RDEPC, &TSRP::epc),
      ReadsWord("rdasmepc", rdasmepc, RDEPC, &TSRP::epc),
      ReadsWord("rddigo", rddigo, RDDIGO, &TSRP::digo),
      ReadsWord("rdasmo", rdasmo, RDDIGO, &TSRP::digo),
      ReadsBit("rddigob", rddigob, RDDIGOB),
      ReadsBit("rdasmob", rdasmob, RDDIGOB),
      WritesValue("wrledrd", wrledrd, WRLEDRD),
      WritesValue("wrledyl", wrledyl, WRLEDYL),
      WritesValue("wrledgn", wrledgn, WRLEDGN),
      ReadsValue("rdledrd", rdledrd, RDLEDRD),
      ReadsValue("rdledyl", rdledyl, RDLEDYL),
      ReadsValue("rdledgn", rdledgn, RDLEDGN),
      ReadsValue("rdirqpc", rdirqpc, RDIRQPC),
      {"wrci_", WRCI, Waited::Post, [](Args& x) { wrci_(7, &x.ci); return 0; },
       LinkStream::Request().Long(7).Long(a.ci.civals[7]), LinkStream::Reply()},
      {"ClearCI99", WRCI, Waited::Post, [](Args&) { ClearCI99(); return 0; },
       LinkStream::Request().Long(99).Long(0), LinkStream::Reply()},
  };
}

class IoCommand : public varix::test::CommandTable<Args> {};

TEST_P(IoCommand, SendsItsRequestAndReadsItsReply) { ExpectExchangeOfRow(Sample()); }

TEST_P(IoCommand, WaitsAsItsModeSays) { ExpectWaitOfRow(Sample()); }

INSTANTIATE_TEST_SUITE_P(Rows, IoCommand, ::testing::ValuesIn(Rows()), varix::test::RowName());

class IoFailure : public PlayedCard, public ::testing::Test {};

// rdifs and rdifsb report a failed wait; the other readers return what the
// receive buffer holds.
TEST_F(IoFailure, OnlyTheStatusReadersReportAFailedWait) {
  player.Script(RDIFS, LinkStream::Reply().Long(kReplied), -1);
  TSRP t = Sample().t;
  EXPECT_EQ(rdifs(&t), -1);
  EXPECT_EQ(t.ifs, 0);
  player.Script(RDIFSB, LinkStream::Reply().Long(kReplied), -1);
  EXPECT_EQ(rdifsb(4, 13), 0);
  player.Script(RDIFSB, LinkStream::Reply().Long(kReplied), -1);
  EXPECT_EQ(rdasmsb(4, 13), 0);

  // A card that never answers: rdifs gives -4, rdepc and rddigib the
  // receive buffer's old word.
  const int32_t stale = 0x7E57;
  std::memcpy(sim.mailbox()->RxSection.buffer, &stale, sizeof stale);
  player.SetDefault(Answer::TakeOnly());
  NearlyTripped();
  t = Sample().t;
  EXPECT_EQ(rdifs(&t), -4);
  EXPECT_EQ(t.ifs, 0);
  rdepc(&t);
  EXPECT_EQ(t.epc, stale);
  EXPECT_EQ(rddigib(4, 13), stale);
}

// The block's first 16-bit word is its length, that word included: exactly
// so many bytes lie at the start of the request, in one piece however many
// the library wrote it in.
TEST_F(IoFailure, WrBlkSendsTheBlockItsLengthWordGives) {
  for (const unsigned length : {12u, 0u, 1u, 2500u, 65535u}) {
    SCOPED_TRACE(length);
    std::vector<char> block(std::max(length, 2u) + 32);
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 7 + 1);
    block[0] = static_cast<char>(length & 0xFF);
    block[1] = static_cast<char>(length >> 8);
    const size_t seen = player.Requests().size();
    wrBlk(block.data());
    ASSERT_TRUE(player.WaitForRequests(seen + 1));
    const auto request = player.Requests().at(seen);
    EXPECT_EQ(request.opcode, WRBLK);
    std::vector<uint8_t> expected(block.begin(), block.begin() + length);
    expected.resize(length + 16, 0);
    EXPECT_EQ(request.Head(expected.size()), expected);
  }
}

// The card's count and that many bytes at the next multiple of 8; the
// reply section holds at most 10236 of them.
TEST_F(IoFailure, RdBlkStoresNoMoreThanTheReplySectionHolds) {
  const struct {
    int32_t count;  // what the card reports
    int32_t sent;   // bytes the card put after it
    int32_t stored;
  } cases[] = {{12, 12, 12}, {0, 0, 0}, {RDBLK_MAX_BYTES, RDBLK_MAX_BYTES, RDBLK_MAX_BYTES},
               {RDBLK_MAX_BYTES + 1, RDBLK_MAX_BYTES, RDBLK_MAX_BYTES},
               {INT32_MAX, RDBLK_MAX_BYTES, RDBLK_MAX_BYTES}, {-5, 8, 0}, {INT32_MIN, 8, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.count);
    std::vector<char> data(c.sent);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 3 + 5);
    player.Script(RDBLK, LinkStream::Reply().Long(c.count).Block(data.data(), data.size(), 8));
    std::vector<char> buffer(RDBLK_MAX_BYTES + 64, 0x5A);
    EXPECT_EQ(rdBlk(buffer.data()), c.stored);
    std::vector<char> expected(buffer.size(), 0x5A);
    std::copy(data.begin(), data.begin() + c.stored, expected.begin());
    EXPECT_EQ(buffer, expected);
  }
  WaitUntilTaken();
  EXPECT_EQ(player.Requests().at(0).opcode, RDBLK);
  EXPECT_EQ(player.Requests().at(0).Head(16), std::vector<uint8_t>(16, 0));
}

// A null record or buffer: nothing reaches the card, and the commands with
// a result report -4.
TEST_F(IoFailure, ANullRecordOrBufferSendsNothing) {
  for (RecordExport call : {rifs, rdigi, wrdigo, rdepc, rddigo, rddigi, rddigof, rasms, wrasmo,
                            rdasmi, rdasms, rdasmepc, rdasmo})
    call(nullptr);
  for (auto call : {rdci, wrci, wrci_}) call(5, nullptr);
  for (auto call : {rdcd, wrcd}) call(5, nullptr);
  wrBlk(nullptr);
  EXPECT_EQ(rdifs(nullptr), -4);
  EXPECT_EQ(rdBlk(nullptr), -4);
  EXPECT_TRUE(NothingSent());
}

// The shared values: the card keeps them in its mailbox, the host reads and
// writes them there without a command.
class SharedValues : public PlayedCard, public ::testing::Test {
 protected:
  SharedValues() { FillCard(); }
  void FillCard() {
    for (int i = 0; i < MXI_USER_VALUES; ++i) {
      card_ints()[i] = 3 * i + 1;
      card_doubles()[i] = i + 0.5;
    }
  }
  int32_t* card_ints() { return sim.mailbox()->CmnUsrInts.civals; }
  double* card_doubles() { return sim.mailbox()->CmnUsrDbls.cdvals; }
};

// Which entries an index reaches: [first, end), none when first == end.
struct Reach {
  int32_t ndx;
  int first, end;
};

TEST_F(SharedValues, ReadsTakeOneEntryOrTheFirst100Or1000) {
  const Reach reads[] = {{5, 5, 6},       {0, 0, 1},      {999, 999, 1000}, {100, 0, 100},
                         {1000, 0, 1000}, {101, 101, 102}, {-1, 0, 0},      {1001, 0, 0},
                         {INT32_MIN, 0, 0}};
  for (const Reach& r : reads) {
    SCOPED_TRACE(r.ndx);
    CIBUF ints;
    CDBUF doubles;
    for (int i = 0; i < MXI_USER_VALUES; ++i) {
      ints.civals[i] = -7;
      doubles.cdvals[i] = -7.0;
    }
    rdci(r.ndx, &ints);
    rdcd(r.ndx, &doubles);
    for (int i = 0; i < MXI_USER_VALUES; ++i) {
      const bool reached = i >= r.first && i < r.end;
      ASSERT_EQ(ints.civals[i], reached ? 3 * i + 1 : -7) << i;
      ASSERT_EQ(doubles.cdvals[i], reached ? i + 0.5 : -7.0) << i;
    }
  }
  EXPECT_TRUE(NothingSent());
}

TEST_F(SharedValues, WritesTakeOneEntryAndNoBlock) {
  const Reach writes[] = {{100, 100, 101}, {0, 0, 1},   {999, 999, 1000},
                          {1000, 0, 0},    {-1, 0, 0}, {INT32_MAX, 0, 0}};
  for (const Reach& w : writes) {
    SCOPED_TRACE(w.ndx);
    FillCard();
    CIBUF ints;
    CDBUF doubles;
    for (int i = 0; i < MXI_USER_VALUES; ++i) {
      ints.civals[i] = -i;
      doubles.cdvals[i] = -i - 0.25;
    }
    wrci(w.ndx, &ints);
    wrcd(w.ndx, &doubles);
    wrci_(w.ndx, &ints);  // over the link, and only for an entry
    for (int i = 0; i < MXI_USER_VALUES; ++i) {
      const bool reached = i >= w.first && i < w.end;
      ASSERT_EQ(card_ints()[i], reached ? -i : 3 * i + 1) << i;
      ASSERT_EQ(card_doubles()[i], reached ? -i - 0.25 : i + 0.5) << i;
    }
  }
  WaitUntilTaken();
  const auto requests = player.Requests();
  ASSERT_EQ(requests.size(), 3u);  // wrci_ for each entry
  for (const auto& request : requests) EXPECT_EQ(request.opcode, WRCI);
}

// While the card's arrays are not located, reads leave the caller's record
// alone and writes go over the link.
TEST_F(SharedValues, WithoutTheCardsArraysWritesTakeTheLink) {
  sim.card().pCI = nullptr;
  sim.card().pCD = nullptr;
  CIBUF ints;
  CDBUF doubles;
  for (int i = 0; i < MXI_USER_VALUES; ++i) {
    ints.civals[i] = 40 + i;
    doubles.cdvals[i] = 0.75 * i;
  }
  rdci(5, &ints);
  rdcd(1000, &doubles);
  EXPECT_EQ(ints.civals[5], 45);
  EXPECT_EQ(doubles.cdvals[999], 0.75 * 999);
  EXPECT_TRUE(NothingSent());

  wrci(7, &ints);
  wrcd(8, &doubles);
  ASSERT_TRUE(player.WaitForRequests(2));
  const auto requests = player.Requests();
  EXPECT_EQ(requests[0].opcode, WRCI);
  EXPECT_EQ(requests[0].Head(8), LinkStream::Request().Long(7).Long(47).bytes());
  EXPECT_EQ(requests[1].opcode, WRCD);
  EXPECT_EQ(requests[1].Head(16), LinkStream::Request().Long(8).Double(6.0).bytes());
  EXPECT_EQ(card_ints()[7], 22);
  EXPECT_EQ(card_doubles()[8], 8.5);
}

// A card whose mailbox was not located: nothing is read or written, and the
// readers with a result report -4.
TEST(IoWithoutMailbox, LeavesTheCallersRecordsAloneAndReportsMinus4) {
  SimCard sim("tx49,bank=1,os=hung");
  ASSERT_EQ(sim.open_result(), 39);
  CIBUF ints;
  for (int i = 0; i < MXI_USER_VALUES; ++i) ints.civals[i] = i;
  rdci(5, &ints);
  rdci(1000, &ints);
  EXPECT_EQ(ints.civals[5], 5);
  EXPECT_EQ(ints.civals[0], 0);
  TSRP t = Sample().t;
  EXPECT_EQ(rdifs(&t), -4);
  EXPECT_EQ(t.ifs, 0);
  for (BitRead read : {rddigib, rdifsb, rddigob}) EXPECT_EQ(read(1, 2), -4);
  for (ValueRead read : {rdledrd, rdledyl, rdledgn, rdirqpc}) EXPECT_EQ(read(), -4);
  std::vector<char> buffer(16, 0x5A);
  EXPECT_EQ(rdBlk(buffer.data()), -4);
  EXPECT_EQ(buffer, std::vector<char>(16, 0x5A));
}

// The fast reads of an axis's inputs and outputs, from its block at the
// offset and with the stride that the card publishes.
constexpr int32_t kGdcOffset = 0x60000;
constexpr int32_t kStride = 3000;

struct FastRead {
  const char* name;
  RecordExport call;
  int32_t GDC::*source;
  int32_t TSRP::*target;
};

const FastRead kFastReads[] = {{"rddigi", rddigi, &GDC::asmi, &TSRP::digi},
                               {"rdasmi", rdasmi, &GDC::asmi, &TSRP::digi},
                               {"rddigof", rddigof, &GDC::asmo, &TSRP::digo}};

// Reads axis `an` and checks that only the target word changed, to `value`.
void ExpectFastRead(const FastRead& read, int an, int32_t value) {
  TSRP t;
  std::memset(&t, 0x33, sizeof t);
  t.an = an;
  TSRP expected = t;
  expected.*read.target = value;
  read.call(&t);
  EXPECT_EQ(std::memcmp(&t, &expected, sizeof t), 0) << read.name << " of axis " << an;
}

TEST(IoFastRead, ReadsTheAxisBlockAndGivesZeroWithoutOne) {
  SimCard sim("gt64115,os=hung");
  auto& pointers = sim.mailbox()->Pointers.K5OrvexApi;
  pointers.OffsetGdC = kGdcOffset;
  pointers.StructSizeGdC = kStride;
  ASSERT_EQ(qvMXI_Open(sim.number()), 0);
  auto block = [&](int an) -> GDC& {
    return *reinterpret_cast<GDC*>(sim.window() + kGdcOffset + an * kStride);
  };
  for (int an : {3, 17, 18}) {
    block(an).asmi = 0x1000 + an;
    block(an).asmo = 0x2000 + an;
  }
  for (const FastRead& read : kFastReads) {
    ExpectFastRead(read, 3, block(3).*read.source);
    ExpectFastRead(read, 17, block(17).*read.source);
    // Past the 18 blocks nothing is read, however the card's RAM looks there.
    ExpectFastRead(read, 18, 0);
    ExpectFastRead(read, -1, 0);
  }
}

TEST(IoFastRead, GivesZeroOnACardWithoutMailbox) {
  SimCard sim("tx49,bank=1,os=hung");
  ASSERT_EQ(sim.open_result(), 39);
  for (const FastRead& read : kFastReads) ExpectFastRead(read, 3, 0);
}

}  // namespace

// The controller's registers and limits, row by row, with the test playing
// the card: the request bytes, the opcode, how the host waits, what it
// reads back and returns. Then what the plain readers leave behind when the
// card does not answer, the readers on a tripped link, and null values.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "played_card.h"
#include "varix/specfunck5.h"

namespace {

using varix::test::Answer;
using varix::test::kCardCode;
using varix::test::kTripped;
using varix::test::LinkStream;
using varix::test::PlayedCard;
using varix::test::Waited;

// What a command sends from or reads into.
struct Values {
  // These defaults are also the expected request: the tests run each row on a fresh Values{}, and
  // the write rows build their bytes from Values{}.word and Values{}.number.
  int32_t word = 0x1234;
  double number = 6.25;
  // Compares word and number one by one, so padding bytes between the 4-byte word and the double
  // do not take part.
  bool operator==(const Values&) const = default;
};

// Every export returns 0 once the card answered.
using Row = varix::test::TableRow<Values>;

constexpr int32_t kAxis = 17;
constexpr int32_t kRepliedWord = 0x00080010;  // 16 inputs, 8 outputs
// Exact in binary, so it can be compared with ==, and different from the 6.25 that number starts
// with, so a missing store shows.
constexpr double kRepliedNumber = -77.125;

using CardWide = void (*)(int32_t*);
using AxisWord = void (*)(int32_t, int32_t*);
using AxisDouble = void (*)(int32_t, double*);

// The expected effect of a reader on its record. Each change touches one member; the other must
// come through with its default.
const auto kStoresWord = [](Values& v) { v.word = kRepliedWord; };
const auto kStoresNumber = [](Values& v) { v.number = kRepliedNumber; };
const auto kUnchanged = [](Values&) {};

// A card-wide command sends 0 in the place where the axis commands send their axis. The export
// returns nothing, so the lambda supplies the 0 that the row expects.
Row CardWrite(const char* name, CardWide fn, int32_t opcode) {
  return {name, opcode, Waited::Post, [fn](Values& v) { fn(&v.word); return 0; },
          LinkStream::Request().Long(0).Long(Values{}.word), LinkStream::Reply(), kUnchanged, 0};
}
Row CardRead(const char* name, CardWide fn, int32_t opcode) {
  return {name, opcode, Waited::W, [fn](Values& v) { fn(&v.word); return 0; },
          LinkStream::Request().Long(0), LinkStream::Reply().Long(kRepliedWord), kStoresWord, 0};
}
Row WordWrite(const char* name, AxisWord fn, int32_t opcode) {
  return {name, opcode, Waited::Post, [fn](Values& v) { fn(kAxis, &v.word); return 0; },
          LinkStream::Request().Long(kAxis).Long(Values{}.word), LinkStream::Reply(), kUnchanged,
          0};
}
Row WordRead(const char* name, AxisWord fn, int32_t opcode) {
  return {name, opcode, Waited::W, [fn](Values& v) { fn(kAxis, &v.word); return 0; },
          LinkStream::Request().Long(kAxis), LinkStream::Reply().Long(kRepliedWord), kStoresWord,
          0};
}
// The double lies at 8: bytes 4 to 7 are skipped.
Row DoubleWrite(const char* name, AxisDouble fn, int32_t opcode) {
  // The axis 2 takes bytes 0 to 3 and 6.25 takes bytes 8 to 15, so the request is 16 bytes long.
  return {name, opcode, Waited::Post, [fn](Values& v) { fn(2, &v.number); return 0; },
          LinkStream::Request().Long(2).Double(Values{}.number), LinkStream::Reply(), kUnchanged,
          0};
}
Row DoubleRead(const char* name, AxisDouble fn, int32_t opcode) {
  return {name, opcode, Waited::W, [fn](Values& v) { fn(2, &v.number); return 0; },
          LinkStream::Request().Long(2), LinkStream::Reply().Double(kRepliedNumber),
          kStoresNumber, 0};
}
// These readers send no bytes and have a result of their own, which the lambda hands on. The
// parameter is a std::function because rdNumDigIO takes an unsigned pointer and needs a wrapper.
Row Plain(const char* name, std::function<int(int32_t*)> fn, int32_t opcode) {
  return {name, opcode, Waited::Z, [fn](Values& v) { return fn(&v.word); }, LinkStream::Request(),
          LinkStream::Reply().Long(kRepliedWord), kStoresWord, 0};
}

// Opcodes stand here as plain numbers. A pair has no fixed order (wrModeReg is 2020 and its reader
// 2021, wrnfrax is 2040 and its reader 2039), so one cannot be derived from the other. rdPosErr
// and rdPE share 2006.
std::vector<Row> Rows() {
  return {
      CardWrite("wrModeReg", wrModeReg, 2020),
      CardRead("rdModeReg", rdModeReg, 2021),
      CardWrite("wrnfrax", wrnfrax, 2040),
      CardRead("rdnfrax", rdnfrax, 2039),
      CardWrite("wrErrorReg", wrErrorReg, 2042),
      CardRead("rdErrorReg", rdErrorReg, 2043),

      WordWrite("wrGCR", wrGCR, 2008),
      WordRead("rdGCR", rdGCR, 2007),
      WordWrite("wrSpecFunc", wrSpecFunc, 2016),
      WordRead("rdSpecFunc", rdSpecFunc, 2015),
      WordWrite("wrControllerFlags", wrControllerFlags, 2046),
      WordRead("rdControllerFlags", rdControllerFlags, 2045),
      WordRead("rdMCiS", rdMCiS, 2024),

      DoubleWrite("wrMDVel", wrMDVel, 2022),
      DoubleRead("rdMDVel", rdMDVel, 2023),
      DoubleWrite("wrMaxVel", wrMaxVel, 2025),
      DoubleRead("rdMaxVel", rdMaxVel, 2026),
      DoubleWrite("wrMaxAcc", wrMaxAcc, 2033),
      DoubleRead("rdMaxAcc", rdMaxAcc, 2034),
      DoubleWrite("wrEffRadius", wrEffRadius, 2038),
      DoubleRead("rdEffRadius", rdEffRadius, 2037),
      DoubleRead("rdPosErr", rdPosErr, 2006),
      DoubleRead("rdPE", rdPE, 2006),

      Plain("rdPldVersion", rdPldVersion, 2027),
      Plain("rdOsVersion", rdOsVersion, 2044),
      Plain("rdNumDigIO", [](int32_t* v) { return rdNumDigIO(reinterpret_cast<unsigned*>(v)); },
            2060),
  };
}

class RegisterCommand : public varix::test::CommandTable<Values> {};

TEST_P(RegisterCommand, SendsItsRequestAndReadsItsReply) { ExpectExchangeOfRow(Values{}); }

TEST_P(RegisterCommand, WaitsAsItsModeSays) { ExpectWaitOfRow(Values{}); }

// gtest needs the generated names to be unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Rows, RegisterCommand, ::testing::ValuesIn(Rows()),
                         varix::test::RowName());

class RegisterFailure : public PlayedCard, public ::testing::Test {};

// When the card does not answer the opcode, the logic version becomes 0 and
// the other plain readers keep the caller's value.
TEST_F(RegisterFailure, PlainReadersOnACodeOrATimeOut) {
  const struct {
    const char* name;
    std::function<int(int32_t*)> read;
    int32_t opcode;
    // True if a failed read stores 0, false if it leaves the caller's value.
    bool clears;
  } readers[] = {
      {"rdPldVersion", rdPldVersion, 2027, true},
      {"rdOsVersion", rdOsVersion, 2044, false},
      {"rdNumDigIO", [](int32_t* v) { return rdNumDigIO(reinterpret_cast<unsigned*>(v)); }, 2060,
       false},
  };
  for (const auto& reader : readers) {
    SCOPED_TRACE(reader.name);
    // 55 is neither 0 nor kRepliedWord, so a cleared, a kept and a copied value can be told apart.
    const int32_t kept = reader.clears ? 0 : 55;
    // The answer carries a word along with the code, so the check on value shows that a reader
    // does not store it when the code reports a failure.
    player.Script(reader.opcode, LinkStream::Reply().Long(kRepliedWord), kCardCode);
    int32_t value = 55;
    EXPECT_EQ(reader.read(&value), kCardCode);
    EXPECT_EQ(value, kept);

    player.Script(reader.opcode, Answer::TakeOnly());
    NearlyTripped();
    // Needed again because rdPldVersion has just stored 0; without it the second check would pass
    // even if the time-out stored nothing.
    value = 55;
    EXPECT_EQ(reader.read(&value), -4);
    EXPECT_EQ(value, kept);
    // The next round uses the same link: the unanswered command has to be taken and the failure
    // count cleared first, or the next reader would start close to the limit.
    WaitUntilTaken();
    qv_ClearFatalAccessErrors(sim.number());
  }
}

// While the link has tripped, a reader fails at once and hands over the
// reply stream's stale first word or double.
TEST_F(RegisterFailure, ReadersOnATrippedLinkTakeTheStaleReply) {
  const int32_t stale_word = 0x0BADF00D;
  const double stale_number = 12.5;
  char* reply = sim.mailbox()->RxSection.buffer;
  std::memcpy(reply, &stale_word, sizeof stale_word);
  // The reply buffer starts at mailbox offset 130908, which is 4 modulo 8, so the first double
  // aligned to 8 lies 4 bytes in. It does not overlap the word at 0, and both can be planted
  // together.
  std::memcpy(reply + 4, &stale_number, sizeof stale_number);  // mailbox offset 130912
  // With no reply written, the planted values stay in place for both reads.
  player.SetDefault(Answer::Ignore());
  sim.card().FatalAccessErrors = kTripped;

  int32_t word = 0;
  rdGCR(3, &word);
  EXPECT_EQ(word, stale_word);
  double number = 0.0;
  rdMaxVel(3, &number);
  EXPECT_EQ(number, stale_number);
}

TEST_F(RegisterFailure, ANullValueSendsNothing) {
  for (CardWide call : {wrModeReg, rdModeReg, wrnfrax, rdnfrax, wrErrorReg, rdErrorReg})
    call(nullptr);
  for (AxisWord call :
       {wrGCR, rdGCR, wrSpecFunc, rdSpecFunc, wrControllerFlags, rdControllerFlags, rdMCiS})
    call(1, nullptr);
  for (AxisDouble call : {wrMDVel, rdMDVel, wrMaxVel, rdMaxVel, wrMaxAcc, rdMaxAcc, wrEffRadius,
                          rdEffRadius, rdPosErr, rdPE})
    call(1, nullptr);
  // Only these three can report the null pointer; for the void exports above, the check that
  // nothing was sent is the whole test.
  EXPECT_EQ(rdPldVersion(nullptr), -4);
  EXPECT_EQ(rdOsVersion(nullptr), -4);
  EXPECT_EQ(rdNumDigIO(nullptr), -4);
  EXPECT_TRUE(NothingSent());
}

}  // namespace

// The exports of the card layer: card numbers that reach no card, the
// exports with behaviour of their own, and the physical-memory functions.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "card/quorio.h"
#include "sim_card.h"

namespace varix::test {
namespace {

// Runs its tests for numbers without a card object while card 0 is open, so an export that fell
// back to an existing card would give itself away. The machine is built as a member, before SetUp
// closes card 5.
class CardExportsNoCard : public ::testing::TestWithParam<int> {
 protected:
  // Card 5 of a one-card machine: its object is closed alone.
  void SetUp() override { qv_CloseMiniPortDriver(5); }
  SimCard sim{"gt64115,os=hung"};
};

TEST_P(CardExportsNoCard, BusDataIsZeroAndTheTextEmpty) {
  PCIBUSDATA data;
  // The fill holds no zero byte, so each zero counted below was written by the export. The count
  // of 272 fixes how much it clears.
  std::memset(&data, 0xEE, sizeof data);
  qv_GetBusDataSelectedCard(GetParam(), &data);
  const auto* bytes = reinterpret_cast<const uint8_t*>(&data);
  EXPECT_EQ(std::count(bytes, bytes + sizeof data, 0), 272);

  char text[8] = "garbage";
  qv_GetBusDataSelectedCardText(GetParam(), text);
  // Only the first character has to become zero for this; the rest of "garbage" may stay.
  EXPECT_STREQ(text, "");
}

TEST_P(CardExportsNoCard, MapPhysMemAnswers50AndNull) {
  // A pointer that is not null to start with, so the null found afterwards must have been stored
  // by the failing call.
  void* address = reinterpret_cast<void*>(1);
  EXPECT_EQ(qv_MapPhysMem(GetParam(), 0, &address), 50);
  EXPECT_EQ(address, nullptr);
}

// What each forwarding export answers when the number reaches no card.
struct NoCardAnswer {
  std::string name;
  // Each call gives its answer as a long, so that integers, enumerators and pointers fit into one
  // table.
  std::function<long(int)> call;
  long expected;
};

// Returns what the getter stored, as a number. The pointer starts at 1, so a getter that returns
// without writing yields 1 and not the expected 0.
template <typename T>
long Pointer(void (*getter)(int, T**), int number) {
  T* out = reinterpret_cast<T*>(1);
  getter(number, &out);
  return reinterpret_cast<long>(out);
}

// Checks the value and the count in one number. The value starts at 1 and must become zero for the
// count to be passed on; a reader that leaves it alone gives -100, which no row expects.
template <typename T>
long ValueRead(int (*reader)(int, T*), int number) {
  T value{1};
  const int count = reader(number, &value);
  return value == T{} ? count : -100;
}

// The failure codes are not uniform: TxWaitCommand gives -3, RxWaitResult and the OpCodeToLink
// variants with a result give -4, and the readers and getters give 0, or UnknownBridge for the
// bridge type.
const NoCardAnswer kAnswers[] = {
    {"TxWaitCommand", [](int n) { return qvMXI_TxWaitCommand(n); }, -3},
    {"RxWaitResult", [](int n) { return qvMXI_RxWaitResult(n, 12); }, -4},
    {"OpCodeToLinkC", [](int n) { return qvMXI_OpCodeToLinkC(n, 12); }, -4},
    {"OpCodeToLinkW", [](int n) { return qvMXI_OpCodeToLinkW(n, 12); }, -4},
    {"OpCodeToLinkZ", [](int n) { return qvMXI_OpCodeToLinkZ(n, 12); }, -4},
    {"ByteFromLink", [](int n) { return ValueRead<char>(qvMXI_ByteFromLink, n); }, 0},
    {"LongFromLink", [](int n) { return ValueRead<int32_t>(qvMXI_LongFromLink, n); }, 0},
    {"DoubleFromLink", [](int n) { return ValueRead<double>(qvMXI_DoubleFromLink, n); }, 0},
    {"ByteFromLinkVoid", [](int n) { return qvMXI_ByteFromLinkVoid(n); }, 0},
    {"CheckOrvexRunning", [](int n) { return qvMXI_CheckOrvexRunning(n, 0.1); }, 0},
    {"GetpMxiDev", [](int n) { return Pointer(qvMXI_GetpMxiDev, n); }, 0},
    {"GetpCI", [](int n) { return Pointer(qvMXI_GetpCI, n); }, 0},
    {"GetpCD", [](int n) { return Pointer(qvMXI_GetpCD, n); }, 0},
    {"GetpSysGlobal", [](int n) { return Pointer(qvMXI_GetpSysGlobal, n); }, 0},
    {"GetpGDC",
     [](int n) {
       // This getter takes a second number, so the Pointer helper does not fit; the start value 1
       // serves the same purpose.
       GDC* out = reinterpret_cast<GDC*>(1);
       qvMXI_GetpGDC(n, 0, &out);
       return reinterpret_cast<long>(out);
     },
     0},
    {"GetPciBridgeType", [](int n) { return long{qv_GetPciBridgeType(n)}; }, UnknownBridge},
    {"GetRegBank16m", [](int n) { return long{qv_GetRegBank16m(n)}; }, 0},
    {"GetDevSizeRAM", [](int n) { return long{qv_GetDevSizeRAM(n)}; }, 0},
    {"GetOffsetDpramMask", [](int n) { return long{qv_GetOffsetDpramMask(n)}; }, 0},
    {"GetAppPointerSCS0", [](int n) { return reinterpret_cast<long>(GetAppPointerSCS0(n)); }, 0},
    {"ReadTimer", [](int n) { return long{qv_ReadTimer(n)}; }, 0},
};

TEST_P(CardExportsNoCard, ExportsAnswerTheirFailureOrNothing) {
  // The name in the failure message tells the rows apart, since one test runs the whole table and
  // goes on after a mismatch.
  for (const NoCardAnswer& answer : kAnswers)
    EXPECT_EQ(answer.call(GetParam()), answer.expected) << answer.name;
}

// These exports return nothing, so for those without an argument to look at, coming back is the
// whole check.
TEST_P(CardExportsNoCard, ExportsWithoutAResultDoNothing) {
  const int n = GetParam();
  char byte = 1;
  int32_t word = 1;
  double number = 1;
  char buffer[4] = {1, 2, 3, 4};
  AS as{3, {1, 2, 3}};
  qvMXI_RstMxiPtrs(n);
  qvMXI_OpCodeToLink(n, 12);
  qvMXI_OpCodeToLinkMTX(n, 12);
  qvMXI_ByteToLink(n, &byte);
  qvMXI_LongToLink(n, &word);
  qvMXI_DoubleToLink(n, &number);
  qvMXI_WriteLink(n, buffer, sizeof buffer, 4);
  qvMXI_ReadLink(n, buffer, sizeof buffer, 4);
  qvMXI_SendAchsTab(n, &as);
  qv_ClearFatalAccessErrors(n);
  qv_Delay(n, 0.001);
  qv_LocalCpuWarmReset(n);
  qv_LocalCpuSoftReset(n);
  qv_LocalCpuSoftReset2(n, 2);
  qv_FlexReset(n);
  // ReadLink must not have written into the caller's buffer, and SendAchsTab must have left the
  // count in its table alone.
  EXPECT_EQ(buffer[0], 1);
  EXPECT_EQ(as.unoa, 3);
}

// Two numbers lie outside the card range on either side; 5 lies inside it, but its object is
// closed.
INSTANTIATE_TEST_SUITE_P(Numbers, CardExportsNoCard, ::testing::Values(8, -1, 5),
                         [](const auto& info) {
                           // Test names may hold only letters, digits and underscores, so -1 has
                           // to be spelled out.
                           return info.param == 5    ? std::string("Closed")
                                  : info.param == 8  ? std::string("Eight")
                                                     : std::string("MinusOne");
                         });

// The counterpart of the tests without a card: the answers are compared with the card object and
// the mailbox themselves, so an export has to hand out the very same addresses and not copies.
TEST(CardExports, ReachTheCardObject) {
  SimCard sim("gt64115,os=hung");
  PciCard& card = sim.card();
  EXPECT_EQ(qv_GetPciBridgeType(0), GT64115Bridge);
  EXPECT_EQ(qv_GetDevSizeRAM(0), card.GetDevSizeRAM());
  EXPECT_EQ(qv_GetOffsetDpramMask(0), 0x1FFFFFFF);
  EXPECT_EQ(GetAppPointerSCS0(0), sim.window());
  int* shared_ints = nullptr;
  qvMXI_GetpCI(0, &shared_ints);
  EXPECT_EQ(shared_ints, sim.mailbox()->CmnUsrInts.civals);
  double* shared_doubles = nullptr;
  qvMXI_GetpCD(0, &shared_doubles);
  EXPECT_EQ(shared_doubles, sim.mailbox()->CmnUsrDbls.cdvals);

  // Starts zeroed, so the two identifiers can only come from the call.
  PCIBUSDATA data{};
  qv_GetBusDataSelectedCard(0, &data);
  EXPECT_EQ(data.ksPciBusData.vendorID, 0x11AB);
  EXPECT_EQ(data.ksPciBusData.deviceID, 0x4611);
  // A null destination is accepted: the call has to return without storing.
  qv_GetBusDataSelectedCard(0, nullptr);
  void* registers = nullptr;
  // Success is 0, where a number without a card gives 50. The address is the one the card object
  // already holds.
  EXPECT_EQ(qv_MapPhysMem(0, GT64115NdxINTREGMEM, &registers), 0);
  EXPECT_EQ(registers, card.K5Devices.pApp[GT64115NdxINTREGMEM]);
}

// The division is an integer one: 769 ticks give 10 microseconds, not 10.98. The timer is stopped
// so that both reads see the same count.
TEST(CardExports, ReadTimerCountsMicrosecondsOfSeventyTicks) {
  SimCard sim("gt64115,os=hung,timer=stop");
  const int ticks = sim.card().ReadTimer();
  EXPECT_EQ(qv_ReadTimer(0), ticks / 70);
}

TEST(CardExports, TraceAndHandshakeComeFromTheSelectedCard) {
  SimCard sim("gt64115,os=hung;gt64115,os=hung", 1);
  auto& table = sim.mailbox()->Pointers.K5OrvexApi;
  // The offsets and sizes go into the mailbox first and the card is opened again afterwards, so
  // that the open finds them there.
  table.OffsetOsTracer = 0x100000;
  table.StructSizeOsTracer = 2048;
  table.OffsetHandshake = 0x110000;
  table.StructSizeHandshake = 64;
  ASSERT_EQ(qvMXI_Open(1), 0);

  // These exports take no card number and go by this global. Card 1 is chosen because a default of
  // 0 could not pass for it.
  GLBCARDNR = 1;
  void* trace = nullptr;
  void* handshake = nullptr;
  EXPECT_EQ(qvMXI_GetpOSTRACE(&trace), 2048u);
  EXPECT_EQ(trace, sim.window() + 0x100000);
  EXPECT_EQ(qvMXI_GetpHANDSHAKE(&handshake), 64u);
  EXPECT_EQ(handshake, sim.window() + 0x110000);

  // A number that reaches no card gives size 0. The pointer still holds the address from before,
  // so the null has to be stored.
  GLBCARDNR = 9;
  EXPECT_EQ(qvMXI_GetpOSTRACE(&trace), 0u);
  EXPECT_EQ(trace, nullptr);
  // The global outlives the test; later tests in the same process would otherwise start with card
  // 9 selected.
  GLBCARDNR = 0;
}

// --- Physical memory ---------------------------------------------------------

class CardExportsPhysicalMemory : public ::testing::Test {
 protected:
  SimCard sim{"gt64115,os=hung"};
};

TEST_F(CardExportsPhysicalMemory, AllocatesReadsAndFrees) {
  void* user = nullptr;
  void* kernel = nullptr;
  unsigned physical = 0;
  ASSERT_EQ(QV_allocPhysMem(&user, &kernel, &physical, 4096, 0x200000), 0u);
  ASSERT_NE(user, nullptr);
  EXPECT_NE(physical, 0u);
  // Nine bytes are the eight letters and the terminating zero, which the string comparison of the
  // copy relies on.
  std::memcpy(user, "physical", 9);
  char copy[9] = {};
  EXPECT_EQ(QV_readmem(copy, user, sizeof copy, 12345), 0);
  EXPECT_STREQ(copy, "physical");
  EXPECT_EQ(freePhysMem(user), 0u);
  // The address is no longer known after the first free, so a second one reports an error.
  EXPECT_NE(freePhysMem(user), 0u);
}

// The first attempt asks for the 16 MB low range; the retry takes memory
// anywhere.
TEST_F(CardExportsPhysicalMemory, AllocationRetriesWhereTheLowRangeCannotServe) {
  void* low = nullptr;
  unsigned physical = 0;
  // A single 4096-byte block is small enough for the first attempt, and its address below
  // 0x2000000 shows that.
  ASSERT_EQ(allocPhysMem(&low, &physical, 4096), 0u);
  EXPECT_LT(physical, 0x2000000u);

  void* large = nullptr;
  // 32 << 20 is 32 MB, twice the low range, so the first attempt cannot succeed whatever is free.
  // An address from 0x2000000 up shows that the retry served it.
  ASSERT_EQ(allocPhysMem(&large, &physical, 32 << 20), 0u);
  EXPECT_GE(physical, 0x2000000u);
  EXPECT_EQ(freePhysMem(large), 0u);
  EXPECT_EQ(freePhysMem(low), 0u);
}

// A size of 0 fails in both attempts. The code for the retry is first fetched directly, then the
// wrapper has to return the same one.
TEST_F(CardExportsPhysicalMemory, AllocationGivesTheRetrysCodeWhenBothFail) {
  void* user = nullptr;
  unsigned physical = 0;
  const unsigned retry = QV_allocPhysMem(&user, nullptr, &physical, 0, 5);
  EXPECT_NE(retry, 0u);
  EXPECT_EQ(allocPhysMem(&user, &physical, 0), retry);
}

}  // namespace
}  // namespace varix::test

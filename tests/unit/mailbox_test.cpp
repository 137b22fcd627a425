// Where a card's mailbox lies, what opening it derives from the card's
// tables, the host PCI header table, and the console semaphore.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <optional>
#include <ostream>
#include <set>
#include <thread>

#include "card/host_config.h"
#include "card/quorio.h"
#include "hw/registers.h"
#include "sim_card.h"

namespace varix::test {
namespace {

// Checks how a card object finds its mailbox and turns the card's own tables into host pointers,
// then how PCI headers are copied and how the console semaphore is shared. Each test builds a
// SimCard from a machine string, which opens the card once. Tests that edit the tables then call
// InitMxiDevice again, because the open is what reads most of them. Out-pointers often start at 1
// so that a null result is seen to be written. Semaphore access is atomic because a test thread
// can play the card.
int32_t Sema(MXIDEV* mailbox) { return std::atomic_ref<int32_t>(mailbox->TermIOSema).load(); }
void SetSema(MXIDEV* mailbox, int32_t value) {
  std::atomic_ref<int32_t>(mailbox->TermIOSema).store(value);
}

struct LocationCase {
  std::string machine;
  // Empty when the bank register selects a bank without a mailbox. The open then fails with 39 and
  // the derived pointers must be null.
  std::optional<uintptr_t> offset;  // of the mailbox in the shared RAM window
  int bank;
};

void PrintTo(const LocationCase& c, std::ostream* os) { *os << c.machine; }

class MailboxLocation : public ::testing::TestWithParam<LocationCase> {};

TEST_P(MailboxLocation, FollowsTheBridgeAndTheBankRegister) {
  SimCard sim(GetParam().machine);
  PciCard& card = sim.card();
  MXIDEV* located = reinterpret_cast<MXIDEV*>(1);
  qvMXI_GetpMxiDev(sim.number(), &located);
  EXPECT_EQ(qv_GetRegBank16m(sim.number()), GetParam().bank);

  if (GetParam().offset) {
    auto* expected = reinterpret_cast<MXIDEV*>(sim.window() + *GetParam().offset);
    EXPECT_EQ(sim.open_result(), 0);
    EXPECT_EQ(located, expected);
    // The shared integers and doubles lie at fixed distances from the mailbox, so they move with
    // it from bank to bank.
    EXPECT_EQ(reinterpret_cast<char*>(card.pCI), reinterpret_cast<char*>(expected) + 141152);
    EXPECT_EQ(reinterpret_cast<char*>(card.pCD), reinterpret_cast<char*>(expected) + 145152);
  } else {
    EXPECT_EQ(sim.open_result(), 39);
    EXPECT_EQ(located, nullptr);
    EXPECT_EQ(card.pCI, nullptr);
    EXPECT_EQ(card.pCD, nullptr);
    EXPECT_EQ(card.pGDC, nullptr);
  }
}

// On the TX49 the bank decides: bank 2 puts the mailbox at the start of the window, bank 0 at
// 0xC0000, and banks 1 and 3 give none.
INSTANTIATE_TEST_SUITE_P(
    Bridges, MailboxLocation,
    ::testing::Values(LocationCase{"gt64115,os=hung", 0x20000, 0},
                      LocationCase{"tx49,bank=2,os=hung", 0, 2},
                      LocationCase{"tx49,bank=0,os=hung", 0xC0000, 0},
                      LocationCase{"tx49,bank=1,os=hung", std::nullopt, 1},
                      LocationCase{"tx49,bank=3,os=hung", std::nullopt, 3}));

TEST(MailboxRelocation, IsRepeatedOnEveryLookWhileTheOpenedPointersStay) {
  SimCard sim("tx49,bank=2,os=hung");
  PciCard& card = sim.card();
  int* shared_ints = card.pCI;
  // For this card entry 3 holds an I/O port base stored as a pointer. It is cast back to a number
  // for KS_outpb and is not to be dereferenced.
  const auto ports = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(card.K5Devices.pApp[3]));
  KS_outpb(ports + tx49::kBankRegister, 0);

  MXIDEV* located = nullptr;
  qvMXI_GetpMxiDev(sim.number(), &located);
  EXPECT_EQ(reinterpret_cast<char*>(located), sim.window() + 0xC0000);
  EXPECT_EQ(card.GetRegBank16m(), 0);
  // Only the lookup follows the register. Pointers taken at the open still refer to bank 2, so
  // code that mixes both after a bank change works on two places.
  EXPECT_EQ(card.pCI, shared_ints);
}

struct ClockCase {
  std::string machine;
  int32_t announced;
  int expected;
};

void PrintTo(const ClockCase& c, std::ostream* os) { *os << c.machine << " announcing " << c.announced; }

class MailboxClock : public ::testing::TestWithParam<ClockCase> {};

TEST_P(MailboxClock, IsTheCardsOrTheBridgeDefault) {
  SimCard sim(GetParam().machine);
  // Written after the constructor has opened the card, so the second InitMxiDevice below is what
  // picks it up. For the GT-64115, 146800640 / 10 = 14680064 is just accepted, while 146800650
  // gives one tick too many and falls back to the default, as zero and negative values do.
  sim.mailbox()->Features.K5OrvexApi.CpuBusFrequency = GetParam().announced;
  ASSERT_EQ(sim.card().InitMxiDevice(), 0);
  EXPECT_EQ(sim.card().CpuBusFrequency, GetParam().expected);
}

// A clock is taken when 0.1 s of it stays an eighth of a wrap short of the
// counter's range: 14680064 ticks on the GT-64115 (24 bits), 7340032 on the
// TX49 (23 bits).
INSTANTIATE_TEST_SUITE_P(Announced, MailboxClock,
                         ::testing::Values(ClockCase{"gt64115,os=hung", 0, 70000000},
                                           ClockCase{"gt64115,os=hung", 12345678, 12345678},
                                           ClockCase{"gt64115,os=hung", 146800640, 146800640},
                                           ClockCase{"gt64115,os=hung", 146800650, 70000000},
                                           ClockCase{"gt64115,os=hung", 2000000000, 70000000},
                                           ClockCase{"gt64115,os=hung", -70000000, 70000000},
                                           ClockCase{"tx49,os=hung", 0, 33333333},
                                           ClockCase{"tx49,os=hung", 5000000, 5000000},
                                           ClockCase{"tx49,os=hung", 73400320, 73400320},
                                           ClockCase{"tx49,os=hung", 73400330, 33333333},
                                           ClockCase{"tx49,os=hung", -1, 33333333}));

TEST(MailboxClockWithoutMailbox, IsTheBridgeDefault) {
  SimCard sim("tx49,bank=1,os=hung");
  // A value that is neither clock, so the check proves that the failed open still sets the
  // default.
  sim.card().CpuBusFrequency = 1;
  EXPECT_EQ(sim.card().InitMxiDevice(), 39);
  EXPECT_EQ(sim.card().CpuBusFrequency, 33333333);
}

// A TX49 card whose mailbox lies high in its 16 MB window, with its tables
// written by the test.
class MailboxRecords : public ::testing::Test {
 protected:
  // Call this after filling the table, since the open reads it. A failed ASSERT here returns from
  // Open only, and the test body goes on.
  void Open() { ASSERT_EQ(card.InitMxiDevice(), 0); }

  SimCard sim{"tx49,bank=0,os=hung"};
  PciCard& card = sim.card();
  // Refers to the live table in card RAM, so an assignment through it changes what the card
  // announces.
  auto& table() { return sim.mailbox()->Pointers.K5OrvexApi; }
  const int64_t window_size = card.K5Devices.DevSize[0];
};

TEST_F(MailboxRecords, AreFoundFromTheStartOfTheWindow) {
  table().OffsetGdC = 0x100000;
  table().StructSizeGdC = 30000;
  table().OffsetSysGlobal = 0x200000;
  table().OffsetOsTracer = 0x300000;
  table().StructSizeOsTracer = 4096;
  table().OffsetHandshake = 0x310000;
  table().StructSizeHandshake = 256;
  Open();

  GDC* axis = nullptr;
  qvMXI_GetpGDC(sim.number(), 2, &axis);
  // Axis 2 starts two strides into the blocks: 2 * 30000 = 60000 bytes past OffsetGdC.
  EXPECT_EQ(reinterpret_cast<char*>(axis), sim.window() + 0x100000 + 60000);
  SYSGLOBAL* global = nullptr;
  qvMXI_GetpSysGlobal(sim.number(), &global);
  EXPECT_EQ(reinterpret_cast<char*>(global), sim.window() + 0x200000);
  void* trace = nullptr;
  EXPECT_EQ(card.GetpOSTRACE(&trace), 4096u);
  EXPECT_EQ(trace, sim.window() + 0x300000);
  void* handshake = nullptr;
  EXPECT_EQ(card.GetpHANDSHAKE(&handshake), 256u);
  EXPECT_EQ(handshake, sim.window() + 0x310000);
}

struct RecordCase {
  int64_t offset;
  bool from_end;  // the offset counts back from the end of the window
  int32_t size;
  bool located;
};

void PrintTo(const RecordCase& c, std::ostream* os) {
  *os << (c.from_end ? "end-" : "") << c.offset << " size " << c.size;
}

class MailboxRecordBounds : public MailboxRecords, public ::testing::WithParamInterface<RecordCase> {};

// The card's offsets become pointers only for records inside the window.
TEST_P(MailboxRecordBounds, KeepRecordsInsideTheWindow) {
  const RecordCase& c = GetParam();
  // Counting from the end lets a case sit on the boundary whatever the window size is: end-16 with
  // size 16 ends exactly at the last byte.
  table().OffsetOsTracer = static_cast<int32_t>(c.from_end ? window_size - c.offset : c.offset);
  table().StructSizeOsTracer = c.size;
  Open();
  void* trace = reinterpret_cast<void*>(1);
  const unsigned size = card.GetpOSTRACE(&trace);
  if (c.located) {
    EXPECT_EQ(trace, sim.window() + table().OffsetOsTracer);
    EXPECT_EQ(size, static_cast<unsigned>(c.size));
  } else {
    // A refused record yields both a null pointer and size 0, so a caller may test either one.
    EXPECT_EQ(trace, nullptr);
    EXPECT_EQ(size, 0u);
  }
}

// Size 17 at end-16 is one byte too long. A start at the very end is refused even with size 0,
// while size 0 at offset 0 is accepted, so the start itself has to lie inside the window. Negative
// offsets and sizes are refused.
INSTANTIATE_TEST_SUITE_P(Records, MailboxRecordBounds,
                         ::testing::Values(RecordCase{16, true, 16, true},
                                           RecordCase{16, true, 17, false},
                                           RecordCase{0, true, 0, false},
                                           RecordCase{-4, false, 4, false},
                                           RecordCase{0, false, -1, false},
                                           RecordCase{0, false, 0, true}));

struct AxisCase {
  int64_t gdc;  // the card's offset of the blocks
  int32_t stride;
  int an;
  std::optional<int64_t> block;  // offset in the window
};

void PrintTo(const AxisCase& c, std::ostream* os) {
  *os << "blocks at " << c.gdc << " stride " << c.stride << " axis " << c.an;
}

class MailboxAxisBlock : public MailboxRecords, public ::testing::WithParamInterface<AxisCase> {};

// The product of stride and axis is taken in 32 bits before it is added: 0x10000 * 0x10000 is
// 2^32, wraps to 0 and lands on block 0. The bounds check therefore sees the wrapped offset, not
// the mathematical one.
TEST_P(MailboxAxisBlock, IsTheCardsStrideTimesTheAxisIn32Bits) {
  table().OffsetGdC = static_cast<int32_t>(GetParam().gdc);
  table().StructSizeGdC = GetParam().stride;
  Open();
  GDC* axis = reinterpret_cast<GDC*>(1);
  card.GetpGDC(GetParam().an, &axis);
  if (GetParam().block)
    EXPECT_EQ(reinterpret_cast<char*>(axis), sim.window() + *GetParam().block);
  else
    EXPECT_EQ(axis, nullptr);
}

// The host reads a block up to PosErrAux, 1568 bytes in, with accesses of
// 8 bytes: a block must hold that much (or its stride) inside the 16 MB
// window and start at a multiple of 8.
constexpr int64_t kEnd = 16 << 20;

// The length checked is the larger of 1568 and the stride. A stride of 16 passes at end-1568 but
// not at end-16, and a stride of 30000 fails with 29992 bytes left. Axis -1 is accepted because
// its block is still in the window. A stride of 30004 is refused even for axis 0, where it adds
// nothing to the offset.
INSTANTIATE_TEST_SUITE_P(
    Axes, MailboxAxisBlock,
    ::testing::Values(AxisCase{0x100000, 30000, 0, 0x100000},
                      AxisCase{0x100000, 30000, 17, 0x100000 + 17 * 30000},
                      AxisCase{0x100000, 30000, -1, 0x100000 - 30000},
                      AxisCase{0x100000, 0x10000, 0x10000, 0x100000},  // 2^32 wraps
                      AxisCase{0x100000, 30000, 1000, std::nullopt},
                      AxisCase{kEnd - 1568, 16, 0, kEnd - 1568},
                      AxisCase{kEnd - 16, 16, 0, std::nullopt},
                      AxisCase{kEnd - 2 * 1568, 1568, 1, kEnd - 1568},
                      AxisCase{kEnd - 2 * 1568, 1568, 2, std::nullopt},
                      AxisCase{kEnd - 30000, 30000, 0, kEnd - 30000},
                      AxisCase{kEnd - 29992, 30000, 0, std::nullopt},
                      AxisCase{0x100004, 30000, 0, std::nullopt},
                      AxisCase{0x100000, 30004, 0, std::nullopt}));

TEST_F(MailboxRecords, AxisBlockFollowsAStrideTheCardChangesAfterTheOpen) {
  table().OffsetGdC = 0x100000;
  table().StructSizeGdC = 30000;
  Open();
  GDC* axis = nullptr;
  // No second Open: GetpGDC reads the stride from the table at each call, and so also repeats its
  // checks. 20004 is no multiple of 8 and turns a block that was valid a moment ago into null.
  table().StructSizeGdC = 20000;
  card.GetpGDC(1, &axis);
  EXPECT_EQ(reinterpret_cast<char*>(axis), sim.window() + 0x100000 + 20000);
  table().StructSizeGdC = 20004;
  card.GetpGDC(1, &axis);
  EXPECT_EQ(axis, nullptr);
}

TEST(MailboxAxisBlockWithoutMailbox, IsNull) {
  SimCard sim("tx49,bank=1,os=hung");
  GDC* axis = reinterpret_cast<GDC*>(1);
  qvMXI_GetpGDC(sim.number(), 0, &axis);
  EXPECT_EQ(axis, nullptr);
}

TEST_F(MailboxRecords, OpeningATx49CardCopiesTheHostHeaders) {
  table().OffsetPciBusHostConfig = 0x320000;
  // The table size has to match exactly, otherwise CopyHostConfigs copies nothing.
  table().StructSizePciBusHostConfig = kHostConfigTableSize;
  char* host_table = sim.window() + 0x320000;
  std::memset(host_table, 0xEE, kHostConfigTableSize);
  Open();

  // The machine holds this one card.
  EXPECT_EQ(std::memcmp(host_table, &card.PciBusData.ksPciBusData, kHostConfigEntrySize), 0);
  // The byte after the first entry keeps its 0xEE, so unused entries are left as they were and are
  // not cleared.
  EXPECT_EQ(static_cast<uint8_t>(host_table[kHostConfigEntrySize]), 0xEE);
  EXPECT_EQ(card.GetConfigs(), 1);
}

class MailboxHostConfigSize : public ::testing::TestWithParam<unsigned> {};

TEST_P(MailboxHostConfigSize, OtherThan6400CopiesNothing) {
  // As large as the biggest size tried, so even a copy that ignored the size rule at first would
  // start inside the buffer.
  std::vector<char> table(6401, 'x');
  // Claims a device in every slot, so that only the size can be the reason for copying nothing.
  // The result -1 differs from 0, which would mean that no device was found.
  const int copied = CopyHostConfigs(table.data(), GetParam(), [](unsigned, unsigned, auto*) {
    return true;
  });
  EXPECT_EQ(copied, -1);
  EXPECT_EQ(std::count(table.begin(), table.end(), 'x'), 6401);
}

INSTANTIATE_TEST_SUITE_P(Sizes, MailboxHostConfigSize, ::testing::Values(0u, 6399u, 6401u));

TEST(MailboxHostConfigs, StopAtAHundredEntriesInTheMiddleOfABus) {
  std::vector<KSPciBusData> slots_read;
  std::vector<char> table(kHostConfigTableSize, 'x');
  // Every slot of buses 0 to 3 holds a device, 128 in all.
  const int copied = CopyHostConfigs(
      table.data(), table.size(), [&](unsigned bus, unsigned slot, KSPciBusData* header) {
        if (bus > 3) return false;
        header->vendorID = static_cast<uint16_t>(bus);
        header->deviceID = static_cast<uint16_t>(slot);
        // 'd' is 100, larger than the bus and slot numbers stored in the header. Finding one in
        // the table would mean that more than the first 64 bytes had been copied.
        std::memset(header->pDeviceSpecific, 'd', sizeof header->pDeviceSpecific);
        slots_read.push_back(*header);
        return true;
      });
  EXPECT_EQ(copied, 100);
  // The callback records each slot it reports as present, so this also proves that the scan ends
  // in the middle of bus 3, with 28 of its slots not asked for.
  ASSERT_EQ(slots_read.size(), 100u);  // no slot is read after the hundredth entry
  KSPciBusData last;
  // Entry 99 is the last one. 99 = 3 * 32 + 3, hence bus 3 and slot 3.
  std::memcpy(&last, table.data() + 99 * kHostConfigEntrySize, kHostConfigEntrySize);
  EXPECT_EQ(last.vendorID, 3);  // 3 * 32 + 4 = 100
  EXPECT_EQ(last.deviceID, 3);
  EXPECT_EQ(std::count(table.begin(), table.end(), 'd'), 0);  // 64 bytes of each header only
}

TEST(MailboxHostConfigs, SkipsSlotsWithoutADevice) {
  std::vector<char> table(kHostConfigTableSize, 'x');
  const std::set<unsigned> present = {4, 9, 40};  // bus * 32 + slot
  const int copied = CopyHostConfigs(
      table.data(), table.size(), [&](unsigned bus, unsigned slot, KSPciBusData* header) {
        // Filled in for empty slots too, so the test shows that the return value decides about an
        // entry, not what the header holds.
        header->vendorID = static_cast<uint16_t>(bus * 32 + slot);
        return present.count(bus * 32 + slot) != 0;
      });
  EXPECT_EQ(copied, 3);
  uint16_t ids[3];
  // Entries are packed in scan order, without holes for the empty slots. 40 is bus 1, slot 8 and
  // directly follows slot 9 of bus 0.
  for (int i = 0; i < 3; ++i) std::memcpy(&ids[i], table.data() + i * kHostConfigEntrySize, 2);
  EXPECT_EQ(ids[0], 4);
  EXPECT_EQ(ids[1], 9);
  EXPECT_EQ(ids[2], 40);
  EXPECT_EQ(table[3 * kHostConfigEntrySize], 'x');
}

// --- Console semaphore -------------------------------------------------------

class MailboxConsoleSemaphore : public ::testing::Test {
 protected:
  SimCard sim{"gt64115,os=hung"};
  PciCard& card = sim.card();
  MXIDEV* mailbox = sim.mailbox();
};

TEST_F(MailboxConsoleSemaphore, IsTakenWhenFreeAndFreedByTheReset) {
  EXPECT_TRUE(card.SetTermIOSema(TSEMU_PA, 0));
  EXPECT_EQ(Sema(mailbox), TSEMU_PA);
  card.ResetTermIOSema();
  EXPECT_EQ(Sema(mailbox), TSEMU_FREE);
}

TEST_F(MailboxConsoleSemaphore, WaitsUntilTheCardFreesIt) {
  SetSema(mailbox, TSEMU_LH);
  std::thread cardside([&] {
    // The delay lets SetTermIOSema meet the semaphore while it is still taken, so that it has to
    // wait.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    SetSema(mailbox, TSEMU_FREE);
  });
  EXPECT_TRUE(card.SetTermIOSema(TSEMU_PA, 0));
  // Joined before the check, so no store from the card's side can still follow.
  cardside.join();
  EXPECT_EQ(Sema(mailbox), TSEMU_PA);
}

TEST_F(MailboxConsoleSemaphore, GivesUpOnACardThatNeverFreesIt) {
  SetSema(mailbox, TSEMU_LH);
  // The wait is bounded, and giving up must not overwrite the holder's mark. The caller has to
  // look at the result before it uses the console.
  EXPECT_FALSE(card.SetTermIOSema(TSEMU_PA, 0));
  EXPECT_EQ(Sema(mailbox), TSEMU_LH);
}

TEST_F(MailboxConsoleSemaphore, OpeningFreesItAndClearsTheLinkCounter) {
  SetSema(mailbox, TSEMU_LH);
  card.FatalAccessErrors = 50000;
  // Opening frees the semaphore whoever holds it, unlike SetTermIOSema, which respects the holder.
  // The counter starts at its limit and is cleared by the same call.
  EXPECT_EQ(qvMXI_Open(sim.number()), 0);
  EXPECT_EQ(Sema(mailbox), TSEMU_FREE);
  EXPECT_EQ(card.FatalAccessErrors, 0);
}

TEST(MailboxConsoleSemaphoreWithoutMailbox, IsNotTaken) {
  SimCard sim("tx49,bank=1,os=hung");
  EXPECT_FALSE(sim.card().SetTermIOSema(TSEMU_PA, 0));
  // Returns nothing to check: the test passes when the call comes back without touching the
  // missing mailbox.
  sim.card().ResetTermIOSema();
}

}  // namespace
}  // namespace varix::test

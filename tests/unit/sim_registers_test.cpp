// The register models of the simulated cards, reached as the kit reaches
// them: through the device behind each base address register.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include "sim/machine.h"

namespace varix::sim {
namespace {

// Drives the register models of simulated GT-64115 and TX49 cards with host accesses and compares
// what reads back with the state the card object keeps. A test hands a description text to Build,
// takes cards from the machine by number, and wraps each in a Bus that routes reads and writes to
// one base address register. Resets, doorbells and the latched bank are asked of the Card
// directly, and set_reg changes a register from the card's side.
constexpr uint32_t K = 1024;
constexpr uint32_t M = 1024 * K;

// Cards in the text are separated by semicolons and numbered from 0 in that order. ASSERT macros
// cannot be used in a function that returns a value, so failures are recorded with EXPECT.
std::unique_ptr<Machine> Build(const std::string& text) {
  MachineDescription description;
  std::string error;
  EXPECT_TRUE(ParseDescription(text, &description, &error)) << error;
  auto machine = Machine::Create(description.cards, "", &error);
  EXPECT_NE(machine, nullptr) << error;
  return machine;
}

// Host accesses to a card's BAR, as an mmio window would route them.
struct Bus {
  Card& card;
  unsigned bar;
  uint32_t read(uint64_t offset, unsigned width = 4) {
    return card.bar(bar).device->read(offset, width);
  }
  void write(uint64_t offset, uint32_t value, unsigned width = 4) {
    // The device takes the width before the value, the reverse of this method's own order; both
    // are integers, so a swap would still compile.
    card.bar(bar).device->write(offset, width, value);
  }
};

Bus GtRegisters(Card& card) { return {card, 4}; }
Bus GtEpm(Card& card) { return {card, 2}; }  // EPMCHIP at 4 M of CS2/0
constexpr uint64_t kEpm = 4 * M;
Bus TxRegisters(Card& card) { return {card, 4}; }
Bus TxPorts(Card& card) { return {card, 5}; }

void SleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

TEST(SimTimer, CountsWithinItsBitsOrStands) {
  auto machine = Build("gt64115;tx49;gt64115,timer=stop;tx49,timer=stop");
  Bus gt = GtRegisters(machine->card(0));
  Bus tx = TxRegisters(machine->card(1));
  Bus gt_stopped = GtRegisters(machine->card(2));
  Bus tx_stopped = TxRegisters(machine->card(3));

  // Loaded just above zero, 2 ms later the GT-64115 timer has counted
  // down through zero to just below 0xFFFFFF; loaded just below its top,
  // the TX49 timer has counted up through zero.
  gt.write(0x854, 0x10);
  tx.write(0xFF0F0, 0x7FFFF0);
  SleepMs(2);
  const uint32_t gt_now = gt.read(0x854);
  const uint32_t tx_now = tx.read(0xFF0F0);
  // A 24-bit down-counter that has just passed zero stands in its upper half; the upper bound
  // shows that no bit above the 24 is set.
  EXPECT_GT(gt_now, 0x800000u);
  EXPECT_LE(gt_now, 0xFFFFFFu);
  EXPECT_LT(tx_now, 0x400000u);

  // A stopped timer stands where it was loaded.
  gt_stopped.write(0x854, 0x000010);
  tx_stopped.write(0xFF0F0, 0x7FFFF0);
  SleepMs(2);
  EXPECT_EQ(gt_stopped.read(0x854), 0x000010u);
  EXPECT_EQ(tx_stopped.read(0xFF0F0), 0x7FFFF0u);
  EXPECT_EQ(gt_stopped.read(0x854), gt_stopped.read(0x854));
}

// However quickly the host reads, a running timer never reads the same
// twice in a row, as across a real bus: the running test of the library's
// waits compares just two readings.
TEST(SimTimer, TwoReadingsInARowOfARunningTimerDiffer) {
  auto machine = Build("gt64115;tx49");
  Bus timers[] = {GtRegisters(machine->card(0)), TxRegisters(machine->card(1))};
  const uint64_t offsets[] = {0x854, 0xFF0F0};
  for (int t = 0; t < 2; ++t) {
    SCOPED_TRACE(t);
    int same = 0;
    for (int i = 0; i < 10000; ++i) same += timers[t].read(offsets[t]) == timers[t].read(offsets[t]);
    EXPECT_EQ(same, 0);
  }
}

TEST(SimGt64115, BankSizesFollowTheRam) {
  auto machine = Build("gt64115;gt64115,ram=16M");
  // The register holds the bank size less one 4 K page: 0x3FF000 gives 0x3FF + 1 = 0x400 pages, or
  // 0x400000 bytes. Zero means no bank and needs its own case, since the formula would make 4 K of
  // it.
  auto size = [](uint32_t v) { return v == 0 ? 0 : ((v >> 12) + 1) << 12; };
  struct {
    Card& card;
    uint32_t group0;
  } cards[] = {{machine->card(0), 4 * M}, {machine->card(1), 16 * M}};
  for (auto& c : cards) {
    Bus regs = GtRegisters(c.card);
    EXPECT_EQ(size(regs.read(0xC08)), c.group0);
    EXPECT_EQ(size(regs.read(0xC0C)), 0u);
    EXPECT_EQ(size(regs.read(0xC10)), 32 * M);
    EXPECT_EQ(size(regs.read(0xC14)), 16 * M);
    EXPECT_EQ(regs.read(0x46C), 0u);
    EXPECT_EQ(regs.read(0xC3C), 0u);
  }
  // The rest is storage, also written a half-word at a time.
  Bus regs = GtRegisters(machine->card(0));
  regs.write(0xC10, 0);
  regs.write(0x46C, 0x00200000);
  // The half-word at 0xC3E is the upper half of the little-endian word at 0xC3C, so 0x0800 reads
  // back there as 0x08000000.
  regs.write(0xC3E, 0x0800, 2);
  EXPECT_EQ(regs.read(0xC10), 0u);
  EXPECT_EQ(regs.read(0x46C), 0x00200000u);
  EXPECT_EQ(regs.read(0xC3C), 0x08000000u);
  EXPECT_EQ(regs.read(0xC3F, 1), 0x08u);
}

TEST(SimGt64115, CauseBitsClearByWritingZeroes) {
  auto machine = Build("gt64115");
  Card& card = machine->card(0);
  Bus regs = GtRegisters(card);
  card.set_reg(Card::Block::Bridge, 0xC18, 0x1);
  card.raise_interrupt();
  EXPECT_EQ(regs.read(0xC18), 0x400001u);

  uint32_t changes = 0;
  EXPECT_FALSE(card.interrupt_asserted(&changes));  // masked
  regs.write(0xC24, 0x400000);
  uint32_t after_mask = 0;
  EXPECT_TRUE(card.interrupt_asserted(&after_mask));
  EXPECT_NE(after_mask, changes);

  // Every bit except 0x400000 is one, and ones leave cause bits as they are: bit 0 stays set and
  // no clear bit becomes set.
  regs.write(0xC18, 0xFFBFFFFF);
  EXPECT_EQ(regs.read(0xC18), 0x1u);
  EXPECT_FALSE(card.interrupt_asserted(&changes));
  EXPECT_EQ(regs.read(0xC24), 0x400000u);
}

TEST(SimGt64115, EpmBoardTypeAndProcessorResets) {
  auto machine = Build("gt64115;gt64115,ram=16M");
  EXPECT_EQ(GtEpm(machine->card(0)).read(kEpm + 40, 1) & 0xF, 15u);
  EXPECT_EQ(GtEpm(machine->card(1)).read(kEpm + 40, 1) & 0xF, 13u);

  Card& card = machine->card(0);
  Bus epm = GtEpm(card);
  EXPECT_EQ(card.resets(), 0u);
  const uint32_t events = card.events();
  // The soft reset clears NMI, the warm reset sets WStart; both strobe.
  epm.write(kEpm + 24, epm.read(kEpm + 24, 1) & ~1u, 1);
  EXPECT_EQ(card.resets(), 1u);
  // The bit is back at one without a host write, so the same read-modify-write can strobe a second
  // time.
  EXPECT_EQ(epm.read(kEpm + 24, 1) & 1, 1u);
  epm.write(kEpm + 24, epm.read(kEpm + 24, 1) & ~1u, 1);
  EXPECT_EQ(card.resets(), 2u);
  // Writes 7: bit 0 triggers the reset and drops back, the other two bits are kept, so 6 reads
  // back.
  epm.write(kEpm + 48, 0x6 | 1, 1);
  EXPECT_EQ(card.resets(), 3u);
  EXPECT_EQ(epm.read(kEpm + 48, 1), 0x6u);
  EXPECT_NE(card.events(), events);
  epm.write(kEpm + 24, 1, 1);  // NMI left high: no reset
  epm.write(kEpm + 48, 0, 1);
  EXPECT_EQ(card.resets(), 3u);

  // The other registers keep what is written; the board type is a strap.
  epm.write(kEpm + 0, 0x3, 1);
  epm.write(kEpm + 8, 0x2, 1);
  epm.write(kEpm + 40, 0x0, 1);
  EXPECT_EQ(epm.read(kEpm + 0, 1), 0x3u);
  EXPECT_EQ(epm.read(kEpm + 8, 1), 0x2u);
  EXPECT_EQ(epm.read(kEpm + 40, 1), 15u);
  card.set_reg(Card::Block::Epm, 40, 14);
  EXPECT_EQ(epm.read(kEpm + 40, 1), 14u);
}

TEST(SimGt64115, FlashAndEpromReadErasedAndOtherSpaceReadsZero) {
  auto machine = Build("gt64115");
  Card& card = machine->card(0);
  Bus cs20{card, 2};
  Bus boot{card, 3};
  cs20.write(8 * M, 0);
  EXPECT_EQ(cs20.read(8 * M), 0xFFFFFFFFu);
  EXPECT_EQ(cs20.read(9 * M - 4), 0xFFFFFFFFu);
  EXPECT_EQ(boot.read(12 * M + 0x100, 2), 0xFFFFu);
  EXPECT_EQ(cs20.read(0), 0u);        // UART
  EXPECT_EQ(cs20.read(16 * M), 0u);   // FLEX
  EXPECT_EQ(boot.read(0), 0u);
  Bus sdram1{card, 1};
  EXPECT_EQ(sdram1.read(0x100), 0u);
}

TEST(SimTx49, DoorbellAndInterruptStatus) {
  auto machine = Build("tx49");
  Card& card = machine->card(0);
  Bus regs = TxRegisters(card);

  regs.write(0xFF514, 1);
  // Bits of successive rings collect, 0x1 | 0x800 = 0x801, while each write counts as a ring of
  // its own.
  regs.write(0xFF514, 0x800);
  EXPECT_EQ(card.doorbells(), 2u);
  EXPECT_EQ(regs.read(0xFF514), 0x801u);
  EXPECT_EQ(card.take_doorbell_bits(), 0x801u);
  EXPECT_EQ(regs.read(0xFF514), 0u);

  uint32_t changes = 0;
  card.raise_interrupt();
  EXPECT_EQ(regs.read(0xFF514), 4u);
  EXPECT_FALSE(card.interrupt_asserted(&changes));
  regs.write(0xFF524, 4, 2);
  EXPECT_EQ(regs.read(0xFF524, 2), 4u);
  EXPECT_TRUE(card.interrupt_asserted(&changes));
  regs.write(0xFF514, 4);  // acknowledges, rings nothing
  EXPECT_EQ(regs.read(0xFF514), 0u);
  EXPECT_EQ(card.doorbells(), 2u);
  EXPECT_FALSE(card.interrupt_asserted(&changes));
  EXPECT_EQ(regs.read(0x1000), 0u);
}

TEST(SimTx49, PortStrobesResetTheProcessorAndLatchTheBank) {
  auto machine = Build("tx49,bank=0");
  Card& card = machine->card(0);
  Bus ports = TxPorts(card);
  EXPECT_EQ(ports.read(8, 1), 0u);
  EXPECT_EQ(card.latched_bank(), 0u);

  // The written bank is held back until a reset latches it; the port write alone does not.
  ports.write(8, 2, 1);
  ports.write(0, 1, 1);  // without +2 first: nothing
  EXPECT_EQ(card.resets(), 0u);
  ports.write(2, 1, 1);
  ports.write(0, 1, 1);
  EXPECT_EQ(card.resets(), 1u);
  EXPECT_EQ(card.latched_bank(), 2u);

  // Bank 0 is put up so that an unwanted reset would show as the latched bank changing from 2 to
  // 0.
  ports.write(8, 0, 1);
  ports.write(2, 1, 1);
  ports.write(0, 2, 1);  // wrong value: disarms without a reset
  ports.write(0, 1, 1);
  EXPECT_EQ(card.resets(), 1u);
  EXPECT_EQ(card.latched_bank(), 2u);
  EXPECT_EQ(ports.read(100, 1), 0xFFu);
}

TEST(SimCard, WaitEventsWakesOnAResetAndTimesOut) {
  auto machine = Build("tx49");
  Card& card = machine->card(0);
  // Taken before the thread starts, so that the reset is bound to move the count away from it.
  const uint32_t seen = card.events();
  EXPECT_FALSE(card.wait_events(seen, std::chrono::milliseconds(10)));
  std::thread reset([&] {
    SleepMs(20);
    TxPorts(card).write(2, 1, 1);
    TxPorts(card).write(0, 1, 1);
  });
  EXPECT_TRUE(card.wait_events(seen, std::chrono::seconds(10)));
  // The thread uses the card by reference and must end before the machine goes.
  reset.join();
  EXPECT_EQ(card.resets(), 1u);
}

}  // namespace
}  // namespace varix::sim

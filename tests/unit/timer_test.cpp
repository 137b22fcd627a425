// The card timer, the busy wait and the processor resets: the arithmetic and
// the register sequences on fake register windows, the waits and the resets
// on simulated cards.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "card/board.h"
#include "card/epm.h"
#include "card/quorio.h"
#include "hw/registers.h"
#include "controller/quorsrvr.h"
#include "platform/mmio.h"
#include "sim/machine.h"
#include "test_env.h"
#include "varix/varix.h"

namespace {

using varix::test::ScopedEnv;

// A register window that only the mmio accessors reach: reads answer the
// stored values (or the `timer` function at `timer_offset`), writes are
// stored and logged.
class FakeRegisters final : public varix::mmio::Device {
 public:
  explicit FakeRegisters(size_t size) : size_(size) {
    base_ = mmap(nullptr, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    varix::mmio::map_window(base_, size, this, 0);
  }
  ~FakeRegisters() {
    varix::mmio::unmap_window(base_);
    munmap(base_, size_);
  }
  FakeRegisters(const FakeRegisters&) = delete;
  FakeRegisters& operator=(const FakeRegisters&) = delete;

  void* base() const { return base_; }

  uint32_t read(uint64_t offset, unsigned width) override {
    std::lock_guard lock(mutex_);
    if (timer && offset == timer_offset) return timer();
    return values[offset];
  }
  void write(uint64_t offset, unsigned width, uint32_t value) override {
    std::lock_guard lock(mutex_);
    writes.emplace_back(offset, value);
    values[offset] = value;
  }

  std::function<uint32_t()> timer;
  uint64_t timer_offset = 0;
  std::map<uint64_t, uint32_t> values;
  std::vector<std::pair<uint64_t, uint32_t>> writes;

 private:
  size_t size_;
  void* base_;
  std::mutex mutex_;
};

// A card object without a card whose register windows are fakes; the
// windows are forgotten before the object goes.
class FakeCard {
 public:
  explicit FakeCard(PCIBRIDGETYPE bridge) : card(0) { card.PciBridgeType = bridge; }
  ~FakeCard() { card.ClearMemspacePointers(); }

  // The timer window of the card's bridge, with `timer` behind its register.
  FakeRegisters& TimerWindow(std::function<uint32_t()> timer) {
    const bool gt = card.PciBridgeType == GT64115Bridge;
    window_ = std::make_unique<FakeRegisters>(gt ? 4096 : 1 << 20);
    window_->timer = std::move(timer);
    window_->timer_offset = gt ? gt64115::kTimer : tx49::kTimer;
    card.K5Devices.pApp[gt ? int{GT64115NdxINTREGMEM} : int{TX49Ndx1M}] = window_->base();
    return *window_;
  }

  FakeRegisters& EpmWindow() {
    window_ = std::make_unique<FakeRegisters>(4096);
    card.K5Devices.pApp[GT64115NdxEPM] = window_->base();
    return *window_;
  }

  PciCard card;

 private:
  std::unique_ptr<FakeRegisters> window_;
};

TEST(Timer, ElapsedTicksAcrossTheWrapOfBothCounters) {
  struct Case {
    PCIBRIDGETYPE bridge;
    uint32_t start, reading;
    int elapsed;
  };
  const Case cases[] = {
      {GT64115Bridge, 0x000010, 0xFFFFF0, 0x20},  // down-counter, 24 bits, wrapped
      {GT64115Bridge, 0x000100, 0x0000E0, 0x20},
      {TX49Bridge, 0x7FFFF0, 0x000010, 0x20},  // up-counter, 23 bits, wrapped
      {TX49Bridge, 0x000010, 0x000030, 0x20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.bridge << " " << std::hex << c.start << " " << c.reading);
    FakeCard fake(c.bridge);
    fake.TimerWindow([&] { return c.reading; });
    fake.card.CpuBusFrequency = 1;  // a tick a second: TimeOut counts ticks
    fake.card.TStart = static_cast<int>(c.start);
    EXPECT_EQ(fake.card.ReadTimer(), static_cast<int>(c.reading));
    EXPECT_TRUE(fake.card.CheckTimeDiff(c.elapsed, false));
    EXPECT_FALSE(fake.card.CheckTimeDiff(c.elapsed + 1, false));
    EXPECT_EQ(fake.card.TStart, static_cast<int>(c.start));
  }
}

TEST(Timer, RestartAlwaysPassesAZeroTimeOut) {
  for (PCIBRIDGETYPE bridge : {GT64115Bridge, TX49Bridge, UnknownBridge}) {
    SCOPED_TRACE(bridge);
    FakeCard fake(bridge);
    uint32_t counter = 5;
    if (bridge != UnknownBridge)
      fake.TimerWindow([&] { return bridge == GT64115Bridge ? counter-- : counter++; });
    fake.card.CpuBusFrequency = 70000000;
    EXPECT_TRUE(fake.card.CheckTimeDiff(0, true));
    EXPECT_FALSE(fake.card.CheckTimeDiff(1.0, false));
  }
}

TEST(Timer, UnreachableTimerReadsZeroAndStands) {
  for (PCIBRIDGETYPE bridge : {GT64115Bridge, TX49Bridge, UnknownBridge}) {
    SCOPED_TRACE(bridge);
    FakeCard fake(bridge);
    EXPECT_EQ(fake.card.ReadTimer(), 0);
    EXPECT_EQ(fake.card.CheckRunningTimer(), 0);
  }
}

TEST(Timer, WaitEndsWhenTheTimerStopsUnderIt) {
  FakeCard fake(GT64115Bridge);
  uint32_t counter = 0xFFFFFF;
  int reads = 0;
  // Runs for a few hundred reads, far less than a slice, then stands.
  fake.TimerWindow([&] { return ++reads < 300 ? counter-- : counter; });
  fake.card.CpuBusFrequency = 70000000;
  fake.card.Delay(0.25);
  EXPECT_GE(reads, 300);
}

TEST(Timer, WaitEndsOnAClockTooFastForTheCounter) {
  // 0.1 s of this clock is more ticks than a wrap of either counter.
  for (PCIBRIDGETYPE bridge : {GT64115Bridge, TX49Bridge}) {
    SCOPED_TRACE(bridge);
    FakeCard fake(bridge);
    const bool gt = bridge == GT64115Bridge;
    const uint32_t mask = gt ? gt64115::kTimerMask : tx49::kTimerMask;
    uint32_t counter = 0;
    int reads = 0;
    // 1000 ticks a read for a million reads, then it stands, which would end
    // the wait too.
    fake.TimerWindow([&] {
      if (++reads < 1000000) counter += gt ? -1000u : 1000u;
      return counter & mask;
    });
    fake.card.CpuBusFrequency = 2000000000;
    fake.card.Delay(0.1);
    EXPECT_LT(reads, 1000000);
  }
}

std::vector<std::pair<uint64_t, uint32_t>> EpmWrites(PCIBRIDGETYPE bridge,
                                                     void (*reset)(PciCard&)) {
  FakeCard fake(bridge);
  FakeRegisters& epmchip = fake.EpmWindow();
  epmchip.values = {{0, 0xF3}, {8, 0xF2}, {24, 0xF3}, {48, 0xF4}};
  reset(fake.card);
  return epmchip.writes;
}

TEST(Resets, GtResetsAreReadModifyWritesOfTheEpmBytes) {
  using Writes = std::vector<std::pair<uint64_t, uint32_t>>;
  // SK and SO cleared one at a time, then nConfig0 pulsed high, low, high.
  EXPECT_EQ(EpmWrites(GT64115Bridge, [](PciCard& c) { c.FlexReset(); }),
            (Writes{{0, 0xF1}, {0, 0xF0}, {8, 0xF3}, {8, 0xF2}, {8, 0xF3}}));
  EXPECT_EQ(EpmWrites(GT64115Bridge, [](PciCard& c) { c.LocalCpuWarmReset(); }),
            (Writes{{48, 0xF5}}));
  EXPECT_EQ(EpmWrites(GT64115Bridge, [](PciCard& c) { c.LocalCpuSoftReset(7); }),
            (Writes{{24, 0xF2}}));
}

TEST(Resets, OtherBridgesLeaveTheEpmAlone) {
  for (PCIBRIDGETYPE bridge : {TX49Bridge, UnknownBridge}) {
    SCOPED_TRACE(bridge);
    EXPECT_TRUE(EpmWrites(bridge, [](PciCard& c) { c.FlexReset(); }).empty());
    EXPECT_TRUE(EpmWrites(bridge, [](PciCard& c) { c.LocalCpuWarmReset(); }).empty());
    EXPECT_TRUE(EpmWrites(bridge, [](PciCard& c) { c.LocalCpuSoftReset(0); }).empty());
  }
}

double SecondsOf(const std::function<void()>& f) {
  const auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A simulated machine with its cards searched and the first `selected` of
// them selected and opened (the open sets the timer clock); every card is
// closed at the end.
class Machine {
 public:
  Machine(const char* description, int selected) : env_("VARIX_SIM", description) {
    int found = 0;
    varix::controller::FindControllerCards(&found);
    for (int i = 0; i < selected; ++i) {
      EXPECT_EQ(qv_SelectPciCard(i), 0) << i;
      qvMXI_Open(i);
    }
  }
  ~Machine() { qv_CloseMiniPortDriver(-1); }
  PciCard& card(int number) { return *VarixCard[number]; }
  varix::sim::Card& sim(int number) { return varix::sim::Machine::Process()->card(number); }

 private:
  ScopedEnv env_;
};

TEST(Delay, StandingTimerMakesEveryDelayAMillisecondSleep) {
  Machine machine("gt64115,timer=stop;tx49,timer=stop", 2);
  for (int i = 0; i < 2; ++i) {
    PciCard& card = machine.card(i);
    EXPECT_EQ(card.CheckRunningTimer(), 0);
    for (double duration : {0.0, 5.0, -1.0}) {
      SCOPED_TRACE(testing::Message() << i << " " << duration);
      const double seconds = SecondsOf([&] { card.Delay(duration); });
      EXPECT_GE(seconds, 0.001);
      EXPECT_LT(seconds, 2.0);
    }
  }
}

TEST(Delay, RunningTimerWaitsAtLeastTheDuration) {
  Machine machine("gt64115;tx49", 2);
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    PciCard& card = machine.card(i);
    EXPECT_EQ(card.CheckRunningTimer(), 1);
    const double seconds = SecondsOf([&] { card.Delay(0.25); });
    EXPECT_GE(seconds, 0.245);
    EXPECT_LT(seconds, 10.0);
    EXPECT_LT(SecondsOf([&] { card.Delay(-1.0); }), 2.0);
  }
}

TEST(Resets, GtSoftAndWarmResetsResetTheProcessor) {
  Machine machine("gt64115", 1);
  PciCard& card = machine.card(0);
  const uint32_t before = machine.sim(0).resets();
  EXPECT_GE(SecondsOf([&] { card.LocalCpuSoftReset(0); }), 0.19);
  EXPECT_EQ(machine.sim(0).resets(), before + 1);
  card.LocalCpuWarmReset();
  EXPECT_EQ(machine.sim(0).resets(), before + 2);
}

TEST(Resets, Tx49SoftResetLatchesTheBankRestoresTheHeaderAndMovesTheMailbox) {
  Machine machine("tx49@1:2,os=hung;tx49@1:3", 1);
  ASSERT_EQ(varix::sim::Machine::Process()->card_count(), 2u);
  PciCard& card = machine.card(0);
  char* const window = static_cast<char*>(card.K5Devices.pApp[TX49Ndx16M]);
  const uint32_t headerWord = read_pci_config(1, 2, 0, 12);
  const struct {
    int param;
    char* mailbox;
  } cases[] = {{0, window + 0xC0000}, {2, window}, {0x301, nullptr}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.param);
    const uint32_t before = machine.sim(0).resets();
    write_pci_config(1, 2, 0, 12, headerWord ^ 0x0000FF00);  // latency timer
    write_pci_config(1, 2, 0, tx49::kConfigReg40, 0x1234);
    EXPECT_GE(SecondsOf([&] { card.LocalCpuSoftReset(c.param); }), 0.49);
    EXPECT_EQ(machine.sim(0).resets(), before + 1);
    EXPECT_EQ(machine.sim(0).latched_bank(), static_cast<uint32_t>(c.param & 0xFF));
    EXPECT_EQ(card.GetRegBank16m(), c.param & 0xFF);
    EXPECT_EQ(reinterpret_cast<char*>(card.pMxiDev), c.mailbox);
    EXPECT_EQ(read_pci_config(1, 2, 0, 12), headerWord);
    EXPECT_EQ(read_pci_config(1, 2, 0, tx49::kConfigReg40), 0u);
  }
  // A card whose port window is not open is left alone.
  const uint32_t before = machine.sim(1).resets();
  machine.card(1).LocalCpuSoftReset(2);
  EXPECT_EQ(machine.sim(1).resets(), before);
}

}  // namespace

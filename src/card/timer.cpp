// The card timer as the library's clock for short waits, the busy wait, and
// the three ways of resetting the card's processor.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <limits>

#include "card/board.h"
#include "card/epm.h"
#include "hw/registers.h"
#include "platform/kit/kit.h"
#include "platform/mmio.h"
#include "platform/os/os.h"

namespace {

constexpr double kSlice = 0.1;  // seconds; one measurement stays within one counter wrap

// A running timer never shows the same reading this many times in a row;
// a wait that sees it has lost its clock (the card stopped it) and ends.
constexpr int kStalledReadings = 10000;

constexpr uint32_t kSoftResetSleepGt64115 = 200;  // ms
constexpr uint32_t kSoftResetSleepTx49 = 500;     // ms

// Configuration words that the saving mode of the TX49 soft reset keeps
// across the reset; they are written back in the reverse order.
constexpr UInt8 kSavedConfigWords[] = {4, 12, 24, 32, 36, 60};

int32_t TruncateToInt32(double value) {
  if (std::isnan(value)) return 0;
  if (value >= static_cast<double>(std::numeric_limits<int32_t>::max()))
    return std::numeric_limits<int32_t>::max();
  if (value <= static_cast<double>(std::numeric_limits<int32_t>::min()))
    return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(value);
}

int DefaultClock(PCIBRIDGETYPE bridge) {
  switch (bridge) {
    case GT64115Bridge: return gt64115::kDefaultClock;
    case TX49Bridge: return tx49::kDefaultClock;
    default: return 0;
  }
}

int64_t CounterRange(PCIBRIDGETYPE bridge) {
  switch (bridge) {
    case GT64115Bridge: return int64_t{gt64115::kTimerMask} + 1;
    case TX49Bridge: return int64_t{tx49::kTimerMask} + 1;
    default: return 0;
  }
}

// A measurement ends at the first reading that shows its target, and that
// reading must come before the counter has run a whole wrap past the start,
// or the target is never seen. The target stays an eighth of a wrap short of
// that (some 14 ms at the fastest clock accepted), room for a late poll.
int32_t MeasurableTicks(PCIBRIDGETYPE bridge) {
  const int64_t range = CounterRange(bridge);
  return static_cast<int32_t>(range - range / 8);
}

// Ticks between two readings, across one wrap of the counter.
int32_t ElapsedTicks(PCIBRIDGETYPE bridge, int start, int reading) {
  int32_t elapsed = 0;
  switch (bridge) {
    case GT64115Bridge:  // counts down, 24 bits
      elapsed = static_cast<int32_t>(static_cast<uint32_t>(start) - static_cast<uint32_t>(reading));
      if (elapsed < 0) elapsed += gt64115::kTimerMask + 1;
      break;
    case TX49Bridge:  // counts up, 23 bits
      elapsed = static_cast<int32_t>(static_cast<uint32_t>(reading) - static_cast<uint32_t>(start));
      if (elapsed < 0) elapsed += tx49::kTimerMask + 1;
      break;
    default:
      break;
  }
  return elapsed;
}

// A look at the awaited word while a busy wait runs: at once, then after
// gaps that double from 1 microsecond, so a 100-microsecond poll looks some
// seven times and ends within a few microseconds of the answer.
struct Watch {
  const PciCard::Ended* ended;
  int32_t next;  // ticks since the start of the measurement
  int32_t gap;

  explicit Watch(const PciCard::Ended* e, int clock)
      : ended(e), next(0), gap(std::max(clock / 1000000, 1)) {}

  // True when the awaited word says the wait may end.
  bool Ends(int32_t elapsed) {
    if (ended == nullptr || elapsed < next) return false;
    if ((*ended)()) return true;
    next = elapsed + gap;
    gap = gap > std::numeric_limits<int32_t>::max() / 2 ? gap : gap * 2;
    return false;
  }
};

enum class Spin { Passed, Ended, Stalled };

// The measurement restarted, spins until `seconds` have passed, the watch
// ends it, or the timer stands still.
Spin SpinFor(PciCard& card, double seconds, const PciCard::Ended* ended) {
  card.CheckTimeDiff(0, true);
  const int32_t ticks = std::min(TruncateToInt32(seconds * card.CpuBusFrequency),
                                 MeasurableTicks(card.PciBridgeType));
  Watch watch(ended, card.CpuBusFrequency);
  if (watch.Ends(0)) return Spin::Ended;
  int last = card.TStart;
  int unchanged = 0;
  for (;;) {
    const int reading = card.ReadTimer();
    const int32_t elapsed = ElapsedTicks(card.PciBridgeType, card.TStart, reading);
    if (elapsed >= ticks) return Spin::Passed;
    if (watch.Ends(elapsed)) return Spin::Ended;
    if (reading != last) {
      last = reading;
      unchanged = 0;
    } else if (++unchanged == kStalledReadings) {
      return Spin::Stalled;
    }
  }
}

// One step of the flex reset: a field set or cleared, then a wait.
struct FlexStep {
  epm::Field field;
  bool on;
  double wait;  // seconds, 0 for none
};

constexpr FlexStep kFlexReset[] = {
    {epm::SK, false, 0},
    {epm::SO, false, 0},
    {epm::nConfig0, true, 0.00001},
    {epm::nConfig0, false, 0.000002},
    {epm::nConfig0, true, 0.000002},
};

}  // namespace

int TimerClock(PCIBRIDGETYPE bridge, int announced) {
  const bool measurable = announced > 0 && announced * kSlice <= MeasurableTicks(bridge);
  return measurable ? announced : DefaultClock(bridge);
}

int PciCard::ReadTimer() {
  switch (PciBridgeType) {
    case GT64115Bridge:
      if (void* registers = K5Devices.pApp[GT64115NdxINTREGMEM])
        return static_cast<int>(mmio_read32(static_cast<char*>(registers) + gt64115::kTimer));
      return 0;
    case TX49Bridge:
      if (void* registers = K5Devices.pApp[TX49Ndx1M])
        return static_cast<int>(mmio_read32(static_cast<char*>(registers) + tx49::kTimer));
      return 0;
    default:
      return 0;
  }
}

int PciCard::CheckRunningTimer() {
  const int first = ReadTimer();
  return ReadTimer() != first ? 1 : 0;
}

bool PciCard::CheckTimeDiff(double TimeOut, bool trigger) {
  if (trigger) TStart = ReadTimer();
  return ElapsedTicks(PciBridgeType, TStart, ReadTimer()) >=
         TruncateToInt32(TimeOut * CpuBusFrequency);
}

void PciCard::Delay(double TimeoutSeconds) { DelayUntil(TimeoutSeconds, nullptr); }

// A negative duration waits like a duration of 0. Each slice restarts the
// watch's back-off; a stopped timer sleeps 1 ms without looking.
void PciCard::DelayUntil(double TimeoutSeconds, const Ended* ended) {
  const double duration = TimeoutSeconds > 0 ? TimeoutSeconds : 0;
  const double wholeSlices = std::trunc(duration / kSlice);
  const double rest = duration - wholeSlices * kSlice;
  if (!CheckRunningTimer()) {
    varix::os::Sleep(1);
    return;
  }
  for (double slice = 0; slice < wholeSlices; ++slice) {
    switch (SpinFor(*this, kSlice, ended)) {
      case Spin::Passed: continue;
      case Spin::Ended: return;
      case Spin::Stalled: varix::os::Sleep(1); return;
    }
  }
  if (rest != 0 && SpinFor(*this, rest, ended) == Spin::Stalled) varix::os::Sleep(1);
}

void PciCard::LocalCpuWarmReset() {
  if (PciBridgeType != GT64115Bridge) return;
  if (void* epmchip = K5Devices.pApp[GT64115NdxEPM]) epm::Write(epmchip, epm::WStart, true);
}

void PciCard::LocalCpuSoftReset(int param) {
  switch (PciBridgeType) {
    case GT64115Bridge:
      if (void* epmchip = K5Devices.pApp[GT64115NdxEPM]) epm::Write(epmchip, epm::NMI, false);
      varix::os::Sleep(kSoftResetSleepGt64115);
      return;
    case TX49Bridge:
      break;
    default:
      return;
  }

  if (!K5Devices.ContainsIOMap[TX49NdxIO]) return;
  const uint32_t ports = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(K5Devices.pApp[TX49NdxIO]));
  const auto bus = static_cast<UInt8>(PciBusData.bus);
  const auto slot = static_cast<UInt8>(PciBusData.device);
  const auto func = static_cast<UInt8>(PciBusData.function);

  varix::os::OSVERSIONINFOA version{};
  version.dwOSVersionInfoSize = sizeof version;
  const bool saving = varix::os::GetVersionEx(&version) &&
                      version.dwPlatformId == varix::os::VER_PLATFORM_WIN32_WINDOWS;

  UInt32 saved[std::size(kSavedConfigWords)] = {};
  if (saving)
    for (size_t i = 0; i < std::size(kSavedConfigWords); ++i)
      saved[i] = read_pci_config(bus, slot, func, kSavedConfigWords[i]);

  KS_outpb(ports + tx49::kBankRegister, static_cast<uint8_t>(param & 0xFF));
  KS_outpb(ports + tx49::kResetStrobe2, 1);
  KS_outpb(ports + tx49::kResetStrobe0, 1);
  varix::os::Sleep(kSoftResetSleepTx49);

  if (saving) {
    for (size_t i = std::size(kSavedConfigWords); i-- > 0;)
      write_pci_config(bus, slot, func, kSavedConfigWords[i], saved[i]);
  } else {
    SetBusData();
  }
  if (PciCfgSpaceEnabled) write_pci_config(bus, slot, func, tx49::kConfigReg40, 0);
  GetpMxiDev(&pMxiDev);
}

void PciCard::FlexReset() {
  if (PciBridgeType != GT64115Bridge) return;
  void* const epmchip = K5Devices.pApp[GT64115NdxEPM];
  if (epmchip == nullptr) return;
  for (const FlexStep& step : kFlexReset) {
    epm::Write(epmchip, step.field, step.on);
    if (step.wait > 0) Delay(step.wait);
  }
}

// The command link against the simulated cards' own software: the round
// trip of a command that waits for its result (qvMXI_OpCodeToLinkW with
// DUMMY), and a posted command followed by the next command's pointer
// reset, which waits until the card has taken it. Each is reported as a
// ratio to the link's 100-microsecond poll interval: a card that takes and
// answers a command before the host's first poll ends stays near 1.
//
//   link_bench                       a GT-64115 card (0) and a TX49 card (1)
//   VARIX_SIM=... link_bench         another machine; cards 0 and 1 are used
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <vector>

#include "controller/quorsrvr.h"
#include "varix/varix.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr double kPollInterval = 100e-6;  // seconds

bool OpenCard(int card) {
  static const bool found = [] {
    int count = 0;
    return varix::controller::FindControllerCards(&count) == 0;
  }();
  return found && qv_SelectPciCard(card) == 0 && qvMXI_Open(card) == 0;
}

// Times `exchange` once per iteration and reports the median and the 90th
// percentile as ratios to the poll interval.
template <typename Exchange>
void Measure(benchmark::State& state, Exchange exchange) {
  const int card = static_cast<int>(state.range(0));
  if (!OpenCard(card) || qvMXI_CheckOrvexRunning(card, 0.1) != 1) {
    state.SkipWithError("the card's operating system does not answer");
    return;
  }
  std::vector<double> seconds;
  for (auto _ : state) {
    const double elapsed = exchange(card);
    state.SetIterationTime(elapsed);
    seconds.push_back(elapsed);
  }
  std::sort(seconds.begin(), seconds.end());
  state.counters["median_ratio"] = seconds[seconds.size() / 2] / kPollInterval;
  state.counters["p90_ratio"] = seconds[seconds.size() * 9 / 10] / kPollInterval;
}

double Seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

void RoundTripW(benchmark::State& state) {
  Measure(state, [](int card) {
    qvMXI_RstMxiPtrs(card);
    const Clock::time_point start = Clock::now();
    if (qvMXI_OpCodeToLinkW(card, DUMMY) != 0) std::abort();
    return Seconds(start);
  });
}

void PostThenPointerReset(benchmark::State& state) {
  Measure(state, [](int card) {
    const Clock::time_point start = Clock::now();
    qvMXI_OpCodeToLink(card, DUMMY);
    qvMXI_RstMxiPtrs(card);
    return Seconds(start);
  });
}

BENCHMARK(RoundTripW)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(PostThenPointerReset)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  setenv("VARIX_SIM", "gt64115;tx49", 0);
  MsgToScreen(0);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  qv_CloseMiniPortDriver(-1);
  return 0;
}

// The command link against the simulated cards' own software.
//
// WaitedRoundTrip: a command that waits for its result (DUMMY posted with
// qvMXI_OpCodeToLinkW), against the card's own answer time: the same post
// while the host spins on the result word without the link's waits.
//
// CommandAfterIdle: the same waited command after 150 ms in which the card
// had nothing to do, against the same command right after it.
#include <cstdlib>
#include <thread>

#include "bench_support.h"
#include "card/link.h"
#include "card/quorio.h"
#include "varix/varix.h"

namespace varix::bench {
namespace {

// The card of the benchmark's argument, open and answering, with its bridge
// as the label; -1 (the benchmark skipped) when it does not answer.
int BenchCard(benchmark::State& state) {
  const int card = static_cast<int>(state.range(0));
  if (!OpenRunningCard(card)) {
    state.SkipWithError("the card's operating system does not answer");
    return -1;
  }
  state.SetLabel(VarixCard[card]->PciBridgeType == GT64115Bridge ? "GT-64115" : "TX49");
  return card;
}

// The waited round trip, timed from the post.
double WaitedCommand(int card) {
  qvMXI_RstMxiPtrs(card);
  const Clock::time_point start = Clock::now();
  if (qvMXI_OpCodeToLinkW(card, DUMMY) != 0) std::abort();
  return SecondsSince(start);
}

// The card's answer time as a host that spins on the result word sees it.
double CardAnswer(int card) {
  MXIDEV* mailbox = VarixCard[card]->pMxiDev;
  qvMXI_RstMxiPtrs(card);
  ResultWord(mailbox).store(0, std::memory_order_relaxed);
  const Clock::time_point start = Clock::now();
  qvMXI_OpCodeToLink(card, DUMMY);
  while (Result(mailbox) != DUMMY) {
  }
  return SecondsSince(start);
}

void WaitedRoundTrip(benchmark::State& state) {
  const int card = BenchCard(state);
  if (card < 0) return;
  Samples waited, answer;
  for (auto _ : state) {
    answer.Add(CardAnswer(card));
    const double seconds = WaitedCommand(card);
    waited.Add(seconds);
    state.SetIterationTime(seconds);
  }
  ReportAgainstFloor(state, "waited", waited, "answer", answer);
}

void CommandAfterIdle(benchmark::State& state) {
  const int card = BenchCard(state);
  if (card < 0) return;
  Samples idle, busy;
  for (auto _ : state) {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    const double seconds = WaitedCommand(card);
    idle.Add(seconds);
    busy.Add(WaitedCommand(card));
    state.SetIterationTime(seconds);
  }
  ReportAgainstFloor(state, "idle", idle, "busy", busy);
  state.counters["idle_p90_us"] = idle.Quantile(0.9) * 1e6;
}

BENCHMARK(WaitedRoundTrip)
    ->Arg(kGt64115Card)
    ->Arg(kTx49Card)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(CommandAfterIdle)
    ->Arg(kGt64115Card)
    ->Arg(kTx49Card)
    ->Iterations(40)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace varix::bench

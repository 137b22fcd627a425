// What the benchmarks share: the machine they run on, the card numbers on
// it, and samples reported as medians and ratios to a floor.
//
// The bench machine is "gt64115;tx49" unless VARIX_SIM names another:
// card 0 is the GT-64115 card, card 1 the TX49 card.
#pragma once

#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

namespace varix::bench {

inline constexpr const char* kBenchMachine = "gt64115;tx49";
inline constexpr int kGt64115Card = 0;
inline constexpr int kTx49Card = 1;

using Clock = std::chrono::steady_clock;

inline double SecondsSince(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

// Searches the bench machine once, then selects and opens `card`; false
// when it is not there or its operating system does not answer.
bool OpenRunningCard(int card);

// Durations in seconds, reported as medians.
class Samples {
 public:
  void Add(double seconds) { seconds_.push_back(seconds); }
  bool empty() const { return seconds_.empty(); }
  double Median() const { return Quantile(0.5); }
  double Quantile(double q) const;
  const std::vector<double>& seconds() const { return seconds_; }

 private:
  std::vector<double> seconds_;
};

// Reports a figure next to its floor: `name`_us and `floor`_us (medians in
// microseconds) and `name`_per_`floor`, the ratio of the two.
void ReportAgainstFloor(benchmark::State& state, const std::string& name, const Samples& figure,
                        const std::string& floor, const Samples& base);

// The entry of the search benchmark's child process (see search_bench.cpp):
// true when `argv` asks for it, with the exit code in `code`.
bool RunSearchChild(int argc, char** argv, int* code);

}  // namespace varix::bench

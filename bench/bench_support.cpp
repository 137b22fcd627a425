#include "bench_support.h"

#include <algorithm>
#include <cmath>

#include "controller/quorsrvr.h"
#include "varix/varix.h"

namespace varix::bench {

bool OpenRunningCard(int card) {
  static const bool found = [] {
    int count = 0;
    return varix::controller::FindControllerCards(&count) == 0;
  }();
  return found && qv_SelectPciCard(card) == 0 && qvMXI_Open(card) == 0 &&
         qvMXI_CheckOrvexRunning(card, 0.1) == 1;
}

double Samples::Quantile(double q) const {
  if (seconds_.empty()) return 0;
  std::vector<double> sorted = seconds_;
  const auto at = static_cast<size_t>(std::floor(q * static_cast<double>(sorted.size() - 1)));
  std::nth_element(sorted.begin(), sorted.begin() + static_cast<long>(at), sorted.end());
  return sorted[at];
}

void ReportAgainstFloor(benchmark::State& state, const std::string& name, const Samples& figure,
                        const std::string& floor, const Samples& base) {
  const double value = figure.Median();
  const double under = base.Median();
  state.counters[name + "_us"] = value * 1e6;
  state.counters[floor + "_us"] = under * 1e6;
  state.counters[name + "_per_" + floor] = under > 0 ? value / under : 0;
}

}  // namespace varix::bench

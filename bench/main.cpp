// The benchmark binary. With no VARIX_SIM set it runs on the bench machine
// (bench_support.h); the search benchmark starts copies of this binary on
// machines of its own.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "bench_support.h"
#include "varix/varix.h"

int main(int argc, char** argv) {
  if (int code = 0; varix::bench::RunSearchChild(argc, argv, &code)) return code;
  setenv("VARIX_SIM", varix::bench::kBenchMachine, 0);
  MsgToScreen(0);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  qv_CloseMiniPortDriver(-1);
  return 0;
}

// The card mutex's cost and fairness.
//
// DirectReadVsFloor: rddp on card 0 against its floor, measured in turns in
// the same run: a bare pthread mutex of the card mutex's kind (robust,
// process-shared, recursive, queued) locked, the same two card words read
// and divided, the target written, unlocked. The time is that of 1000
// direct reads; `read_ns` and `floor_ns` are per call, `ratio` is direct
// read / floor.
//
// StressLongestWait: the stress load of the tests (one worker process with
// eight threads and four with one, each thread on its own axis of one
// varix-sim machine) for VARIX_STRESS_SECONDS (default 5); `longest_ms` is
// the longest any command took, `wrong` the values read back wrong (a
// command dropped for want of the mutex is one). It needs varix-sim and
// stress_worker from the build tree: VARIX_SIM_DAEMON and
// VARIX_STRESS_WORKER name them, else ../tools/varix-sim and
// ../tests/stress_worker beside this program are used.
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "../tests/support/stress_load.h"
#include "varix/varix.h"

namespace {

using Clock = std::chrono::steady_clock;

// Card 0 started as an application starts it, with its card mutex.
bool StartCard() {
  static const bool started = [] {
    MsgToScreen(0);
    TOSI tosi;
    return quorinit(&tosi) == 0;
  }();
  return started;
}

pthread_mutex_t* FloorMutex() {
  static pthread_mutex_t* const mutex = [] {
    void* view = mmap(nullptr, sizeof(pthread_mutex_t), PROT_READ | PROT_WRITE,
                      MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (view == MAP_FAILED) std::abort();
    auto* m = static_cast<pthread_mutex_t*>(view);
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
    pthread_mutexattr_setprotocol(&attr, PTHREAD_PRIO_INHERIT);
    if (pthread_mutex_init(m, &attr) != 0) std::abort();
    pthread_mutexattr_destroy(&attr);
    return m;
  }();
  return mutex;
}

double Seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

void DirectReadVsFloor(benchmark::State& state) {
  if (!StartCard()) {
    state.SkipWithError("card 0 does not start");
    return;
  }
  GDC* block = nullptr;
  qvMXI_GetpGDC(0, 0, &block);
  if (block == nullptr) {
    state.SkipWithError("card 0 has no axis blocks");
    return;
  }
  pthread_mutex_t* floor_mutex = FloorMutex();
  constexpr int kBatch = 1000;
  TSRP t{};
  t.an = 0;
  double read_seconds = 0;
  double floor_seconds = 0;
  for (auto _ : state) {
    Clock::time_point start = Clock::now();
    for (int i = 0; i < kBatch; ++i) {
      rddp(&t);
      benchmark::DoNotOptimize(t.dp);
    }
    const double read = Seconds(start);
    start = Clock::now();
    for (int i = 0; i < kBatch; ++i) {
      if (pthread_mutex_lock(floor_mutex) != 0) std::abort();
      t.dp = std::atomic_ref<double>(block->dp).load(std::memory_order_relaxed) /
             std::atomic_ref<double>(block->aqp_dp.ival).load(std::memory_order_relaxed);
      benchmark::DoNotOptimize(t.dp);
      pthread_mutex_unlock(floor_mutex);
    }
    floor_seconds += Seconds(start);
    read_seconds += read;
    state.SetIterationTime(read);
  }
  const double reads = static_cast<double>(state.iterations()) * kBatch;
  state.counters["read_ns"] = read_seconds / reads * 1e9;
  state.counters["floor_ns"] = floor_seconds / reads * 1e9;
  state.counters["ratio"] = read_seconds / floor_seconds;
}

// Beside this program in the build tree, unless the variable names it.
std::string BuildTool(const char* variable, const char* relative) {
  if (const char* path = std::getenv(variable)) return path;
  return (std::filesystem::canonical("/proc/self/exe").parent_path() / relative).string();
}

void StressLongestWait(benchmark::State& state) {
  const varix::test::StressPlan plan{BuildTool("VARIX_SIM_DAEMON", "../tools/varix-sim"),
                                     BuildTool("VARIX_STRESS_WORKER", "../tests/stress_worker"),
                                     varix::test::StressSeconds(5)};
  varix::test::StressOutcome outcome;
  for (auto _ : state) {
    const Clock::time_point start = Clock::now();
    outcome = varix::test::RunStressLoad(plan);
    state.SetIterationTime(Seconds(start));
  }
  if (!outcome.error.empty()) {
    state.SkipWithError(outcome.error.c_str());
    return;
  }
  state.counters["commands"] = static_cast<double>(outcome.commands);
  state.counters["wrong"] = static_cast<double>(outcome.wrong);
  state.counters["longest_ms"] = outcome.longest_ms;
}

BENCHMARK(DirectReadVsFloor)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(StressLongestWait)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

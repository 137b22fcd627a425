// One process of the stress load: attaches to the named simulated machine,
// starts card 0 and drives axes [first, first + threads) from a thread each
// for the given seconds. Each round writes a value and reads it back
// (jog acceleration, then the position offset) and takes one direct read.
// Prints one line, "commands wrong longest_ns", and exits 0; exits 2 when
// it cannot start.
//
//   stress_worker MACHINE FIRST_AXIS THREADS SECONDS
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "varix/varix.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Tally {
  std::atomic<long> commands{0};
  std::atomic<long> wrong{0};
  std::atomic<long> longest_ns{0};

  // Runs one command and keeps the longest time a command took.
  template <class Command>
  void Time(Command command) {
    const Clock::time_point start = Clock::now();
    command();
    const long ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
    long seen = longest_ns.load(std::memory_order_relaxed);
    while (ns > seen && !longest_ns.compare_exchange_weak(seen, ns, std::memory_order_relaxed)) {
    }
    commands.fetch_add(1, std::memory_order_relaxed);
  }
};

void Drive(int axis, Clock::time_point end, Tally& tally) {
  for (long round = 0; Clock::now() < end; ++round) {
    const double value = axis * 1e6 + static_cast<double>(round % 1'000'000);
    TSRP t{};
    t.an = axis;
    t.jac = value;
    tally.Time([&] { wrjac(&t); });  // posted: its drop shows in the read-back
    t.jac = -1.0;
    tally.Time([&] { rdjac(&t); });
    if (double{t.jac} != value) tally.wrong.fetch_add(1, std::memory_order_relaxed);

    double offset = -value;
    int written = 0;
    tally.Time([&] { written = wrdpoffset(axis, &offset); });
    offset = 0.0;
    int read = 0;
    tally.Time([&] { read = rddpoffset(axis, &offset); });
    if (written != 0 || read != 0 || offset != -value)
      tally.wrong.fetch_add(1, std::memory_order_relaxed);

    tally.Time([&] { rddp(&t); });
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: stress_worker MACHINE FIRST_AXIS THREADS SECONDS\n");
    return 2;
  }
  setenv("VARIX_SIM", (std::string("attach:") + argv[1]).c_str(), 1);
  const int first = std::atoi(argv[2]);
  const int threads = std::atoi(argv[3]);
  const double seconds = std::atof(argv[4]);
  MsgToScreen(0);
  TOSI tosi;
  if (const int started = quorinit(&tosi); started != 0) {
    std::fprintf(stderr, "stress_worker: start-up gave %d\n", started);
    return 2;
  }
  Tally tally;
  const Clock::time_point end =
      Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  std::vector<std::thread> drivers;
  for (int i = 0; i < threads; ++i) drivers.emplace_back(Drive, first + i, end, std::ref(tally));
  for (std::thread& driver : drivers) driver.join();
  QuorClose();
  std::printf("%ld %ld %ld\n", tally.commands.load(), tally.wrong.load(), tally.longest_ns.load());
  return 0;
}

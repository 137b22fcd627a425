// OpenAndSearch: the kit driver's open and the card search (qv_FindPciCards
// for both bridges, as start-up runs it) on a machine with eight cards,
// against the same on a machine with one. A process has one machine, so
// each is measured in a copy of this binary started on a machine of its
// own:
//
//   varix_bench --search-child CARDS COUNT
//
// prints COUNT durations of the search in seconds, one a line.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench_support.h"
#include "controller/quorsrvr.h"
#include "varix/varix.h"

extern char** environ;

namespace varix::bench {
namespace {

constexpr const char* kChildFlag = "--search-child";
constexpr int kSearches = 200;

std::string MachineOf(int cards) {
  std::string description;
  for (int i = 0; i < cards; ++i) description += i == 0 ? "gt64115" : ";gt64115";
  return description;
}

// The child's searches; the first, which builds the machine, is not timed.
int SearchChild(int cards, int count) {
  setenv("VARIX_SIM", MachineOf(cards).c_str(), 1);
  MsgToScreen(0);
  for (int i = -1; i < count; ++i) {
    int found = 0;
    const Clock::time_point start = Clock::now();
    const int result = varix::controller::FindControllerCards(&found);
    const double seconds = SecondsSince(start);
    qv_CloseMiniPortDriver(-1);
    if (result != 0 || found != cards) return 1;
    if (i >= 0) std::printf("%.9g\n", seconds);
  }
  return 0;
}

// The searches of a child on a machine of `cards` cards; empty when the
// child failed.
Samples SearchesOn(int cards, int count) {
  Samples samples;
  int out[2];
  if (pipe(out) != 0) return samples;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  const std::string cards_text = std::to_string(cards);
  const std::string count_text = std::to_string(count);
  char* argv[] = {const_cast<char*>("varix_bench"), const_cast<char*>(kChildFlag),
                  const_cast<char*>(cards_text.c_str()), const_cast<char*>(count_text.c_str()),
                  nullptr};
  pid_t child = -1;
  const int spawned = posix_spawn(&child, "/proc/self/exe", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  if (spawned == 0) {
    if (FILE* lines = fdopen(out[0], "r")) {
      double seconds = 0;
      while (std::fscanf(lines, "%lf", &seconds) == 1) samples.Add(seconds);
      std::fclose(lines);
    } else {
      close(out[0]);
    }
    int status = 0;
    waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return Samples();
  } else {
    close(out[0]);
  }
  return samples;
}

void OpenAndSearch(benchmark::State& state) {
  const Samples one = SearchesOn(1, kSearches);
  const Samples eight = SearchesOn(8, kSearches);
  if (one.seconds().size() != kSearches || eight.seconds().size() != kSearches) {
    state.SkipWithError("a search child failed");
    return;
  }
  size_t i = 0;
  for (auto _ : state) state.SetIterationTime(eight.seconds()[i++]);
  ReportAgainstFloor(state, "eight_cards", eight, "one_card", one);
}

BENCHMARK(OpenAndSearch)->Iterations(kSearches)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

bool RunSearchChild(int argc, char** argv, int* code) {
  if (argc != 4 || std::strcmp(argv[1], kChildFlag) != 0) return false;
  *code = SearchChild(std::atoi(argv[2]), std::atoi(argv[3]));
  return true;
}

}  // namespace varix::bench

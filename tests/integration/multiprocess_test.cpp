// Two processes attached to one simulated machine both start card 0 and
// drive it at once, each on its own axis. The card's named mutex keeps
// their exchanges apart: every value a process reads back is the one it
// wrote.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "card/quorio.h"
#include "sim/machine.h"
#include "varix/varix.h"

namespace {

constexpr int kCommandsPerProcess = 400;
constexpr auto kBound = std::chrono::seconds(120);

// The worker: starts card 0 and writes and reads back values of `axis`;
// the exit code counts the values that came back wrong, or tells why it
// could not run.
[[noreturn]] void Work(const std::string& machine, int axis) {
  setenv("VARIX_SIM", ("attach:" + machine).c_str(), 1);
  MsgToScreen(0);
  TOSI tosi;
  if (quorinit(&tosi) != 0) _exit(100);
  int wrong = 0;
  for (int i = 0; i < kCommandsPerProcess; ++i) {
    const double value = axis * 1000.0 + i;
    TSRP t{};
    t.an = axis;
    t.jac = value;
    wrjac(&t);  // posted
    t.jac = -1.0;
    rdjac(&t);
    if (double{t.jac} != value) ++wrong;

    double offset = -value;
    if (wrdpoffset(axis, &offset) != 0) ++wrong;
    offset = 0.0;
    if (rddpoffset(axis, &offset) != 0 || offset != -value) ++wrong;
  }
  QuorClose();
  _exit(std::min(wrong, 99));
}

// Waits for a child within the bound; kills it past that. Its exit code,
// or -1 when it did not exit by itself.
int Reap(pid_t pid, std::chrono::steady_clock::time_point deadline) {
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(MultiProcess, TwoProcessesOnOneCardEachReadBackWhatTheyWrote) {
  const std::string machine = "multiprocess" + std::to_string(getpid());
  const std::string daemon = VARIX_SIM_DAEMON;
  ASSERT_TRUE(std::filesystem::exists(daemon)) << daemon;
  const pid_t sim = fork();
  ASSERT_GE(sim, 0);
  if (sim == 0) {
    execl(daemon.c_str(), daemon.c_str(), "--name", machine.c_str(), "gt64115", nullptr);
    _exit(127);
  }
  const auto deadline = std::chrono::steady_clock::now() + kBound;
  bool ready = false;
  while (!ready && std::chrono::steady_clock::now() < deadline) {
    std::string error;
    ready = varix::sim::Machine::Attach(machine, &error) != nullptr;
    if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  std::vector<pid_t> workers;
  if (ready) {
    for (int axis : {3, 11}) {
      const pid_t worker = fork();
      if (worker == 0) Work(machine, axis);
      workers.push_back(worker);
    }
  }
  std::vector<int> results;
  for (pid_t worker : workers) results.push_back(worker > 0 ? Reap(worker, deadline) : -1);
  kill(sim, SIGTERM);
  const int daemon_exit = Reap(sim, std::chrono::steady_clock::now() + std::chrono::seconds(10));
  varix::sim::Machine::Remove(machine);
  varix::os::NamedMutex::Remove("VarixMutex0", machine);

  ASSERT_TRUE(ready) << "the daemon's machine did not appear";
  EXPECT_EQ(results, (std::vector<int>{0, 0}));
  EXPECT_EQ(daemon_exit, 0);
}

// Two processes, each with a machine of its own, do not share card 0's
// mutex: while one holds it, the other starts its card and runs commands at
// once instead of waiting out the 5000-ms limit.
TEST(MultiProcess, ProcessesOnSeparateMachinesNeverWaitForEachOther) {
  int held[2], done[2];
  ASSERT_EQ(pipe(held), 0);
  ASSERT_EQ(pipe(done), 0);
  const pid_t holder = fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    MsgToScreen(0);
    TOSI tosi;
    varix::os::NamedMutex* mutex = quorinit(&tosi) == 0 ? CardMutex(0) : nullptr;
    const char state = mutex != nullptr && Owns(mutex->WaitFor(0)) ? 'H' : 'F';
    char ignored;
    if (write(held[1], &state, 1) != 1 || read(done[0], &ignored, 1) != 1) _exit(1);
    _exit(state == 'H' ? 0 : 1);
  }
  char state = 0;
  ASSERT_EQ(read(held[0], &state, 1), 1);
  EXPECT_EQ(state, 'H');

  MsgToScreen(0);
  const auto start = std::chrono::steady_clock::now();
  TOSI tosi;
  EXPECT_EQ(quorinit(&tosi), 0);
  TSRP t{};
  t.an = 2;
  t.jac = 12.5;
  wrjac(&t);
  t.jac = 0;
  rdjac(&t);
  EXPECT_EQ(double{t.jac}, 12.5);
  // Generous, but far below the limit that a shared mutex would cost.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2500));
  QuorClose();

  ASSERT_EQ(write(done[1], "d", 1), 1);
  EXPECT_EQ(Reap(holder, std::chrono::steady_clock::now() + kBound), 0);
  for (int fd : {held[0], held[1], done[0], done[1]}) close(fd);
}

}  // namespace

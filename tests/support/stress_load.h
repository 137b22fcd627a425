// The stress load on one simulated machine: a varix-sim daemon, one worker
// process with eight threads and four more with one thread each, every
// thread on an axis of its own of card 0 (tests/stress/stress_worker.cpp).
// What the workers count comes back summed: commands, values read back
// wrong (a dropped command shows as one) and the longest any command took.
// Header-only, so that the benchmarks use the same load.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/os/os.h"
#include "sim/machine.h"

extern char** environ;

namespace varix::test {

struct StressPlan {
  std::string daemon;  // varix-sim
  std::string worker;  // stress_worker
  double seconds;
};

struct StressOutcome {
  std::string error;  // empty when every worker ran to the end
  long commands = 0;
  long wrong = 0;
  double longest_ms = 0;
};

// VARIX_STRESS_SECONDS, or `fallback` when it is unset or not a positive
// number.
inline double StressSeconds(double fallback) {
  const char* text = std::getenv("VARIX_STRESS_SECONDS");
  const double seconds = text != nullptr ? std::atof(text) : 0;
  return seconds > 0 ? seconds : fallback;
}

namespace stress {

// A child running `argv`, its standard output readable at `output` (or -1
// to leave it as ours).
inline pid_t Spawn(const std::vector<std::string>& argv, int* output) {
  int pipe_fds[2] = {-1, -1};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (output != nullptr) {
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) return -1;
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  }
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  if (output != nullptr) {
    close(pipe_fds[1]);
    *output = pipe_fds[0];
  }
  return pid;
}

inline std::string ReadAll(int fd) {
  std::string text;
  char buffer[256];
  for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(n));
  close(fd);
  return text;
}

// The exit code, or -1 for a child that did not exit by itself.
inline int Reap(pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace stress

inline StressOutcome RunStressLoad(const StressPlan& plan) {
  constexpr int kFirstThreads = 8;
  constexpr int kMoreProcesses = 4;
  StressOutcome outcome;
  const std::string machine = "stress" + std::to_string(getpid());
  const pid_t daemon = stress::Spawn({plan.daemon, "--name", machine, "gt64115"}, nullptr);
  if (daemon < 0) return {"cannot start " + plan.daemon};

  const auto ready_by = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  std::string error;
  bool ready = false;
  while (!ready && std::chrono::steady_clock::now() < ready_by) {
    ready = sim::Machine::Attach(machine, &error) != nullptr;
    if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }

  struct Worker {
    pid_t pid;
    int output;
  };
  std::vector<Worker> workers;
  if (ready) {
    const std::string seconds = std::to_string(plan.seconds);
    int axis = 0;
    for (int process = 0; process <= kMoreProcesses; ++process) {
      const int threads = process == 0 ? kFirstThreads : 1;
      Worker worker{-1, -1};
      worker.pid = stress::Spawn(
          {plan.worker, machine, std::to_string(axis), std::to_string(threads), seconds}, &worker.output);
      axis += threads;
      workers.push_back(worker);
    }
  } else {
    outcome.error = "the machine did not come up: " + error;
  }

  for (const Worker& worker : workers) {
    const std::string line = worker.output >= 0 ? stress::ReadAll(worker.output) : "";
    const int code = worker.pid > 0 ? stress::Reap(worker.pid) : -1;
    long commands = 0, wrong = 0, longest_ns = 0;
    if (code != 0 || std::sscanf(line.c_str(), "%ld %ld %ld", &commands, &wrong, &longest_ns) != 3) {
      if (outcome.error.empty()) outcome.error = "a worker failed (exit " + std::to_string(code) + ")";
      continue;
    }
    outcome.commands += commands;
    outcome.wrong += wrong;
    outcome.longest_ms = std::max(outcome.longest_ms, static_cast<double>(longest_ns) / 1e6);
  }
  kill(daemon, SIGTERM);
  stress::Reap(daemon);
  sim::Machine::Remove(machine);
  os::NamedMutex::Remove("VarixMutex0", machine);
  return outcome;
}

}  // namespace varix::test

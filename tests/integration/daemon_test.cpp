// varix-sim, the daemon that runs a named machine: it says when the machine
// is ready, its cards' software answers the processes that attach, and a
// stop signal removes the machine's shared state; what a killed one leaves
// is refused and then replaced. Bad names are refused before anything is
// created. As a command it has its help, its version, and a start in the
// background that returns once the machine is ready; an attached process
// whose machine ends sees its cards leave the bus.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "card/board.h"
#include "controller/quorsrvr.h"
#include "platform/mmio.h"
#include "platform/os/private_object.h"
#include "sim/machine.h"
#include "sim_card.h"
#include "test_env.h"
#include "varix/varix.h"

extern char** environ;

namespace {

using varix::sim::Machine;
using varix::test::ScopedEnv;
using varix::test::SimCard;
using Clock = std::chrono::steady_clock;

// The daemon as a child process, its standard output on a pipe. One that is
// still running at the end is killed, and since a killed daemon cannot
// remove its machine's segment, that is removed too.
class Daemon {
 public:
  Daemon(const std::string& name, const std::string& description) : name_(name) {
    int out[2];
    if (pipe(out) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    const std::string path = VARIX_SIM_DAEMON;
    std::vector<std::string> args = {path, "--name", name, description};
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    out_ = out[0];
  }

  ~Daemon() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      Machine::Remove(name_);
    }
    if (out_ >= 0) close(out_);
  }

  // The first line of its output, within a generous bound.
  std::string ReadLine() {
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    char c = 0;
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd ready{out_, POLLIN, 0};
      if (poll(&ready, 1, 100) <= 0) continue;
      if (read(out_, &c, 1) != 1 || c == '\n') break;
      line += c;
    }
    return line;
  }

  // Its exit status once it ended by itself within a generous bound; -1 if
  // it did not (it is then killed).
  int Wait() {
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) return -1;
      usleep(10000);
    }
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // Ends it the way that leaves its machine behind.
  void Kill() {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  void CloseOutput() {
    close(out_);
    out_ = -1;
  }

  pid_t pid() const { return pid_; }

 private:
  std::string name_;
  pid_t pid_ = -1;
  int out_ = -1;
};

bool SegmentExists(const std::string& name) {
  const int fd = shm_open(Machine::SegmentName(name).c_str(), O_RDONLY, 0);
  if (fd >= 0) close(fd);
  return fd >= 0;
}

class DaemonLifetime : public ::testing::TestWithParam<int> {};

TEST_P(DaemonLifetime, ServesAttachedProcessesAndRemovesItsStateOnTheSignal) {
  const std::string name = "daemon-test-" + std::to_string(getpid());
  Daemon daemon(name, "gt64115;tx49,board=quor160,os=running");
  ASSERT_GT(daemon.pid(), 0);
  EXPECT_EQ(daemon.ReadLine().rfind("varix-sim: machine '" + name + "' ready with 2 cards", 0), 0u);
  EXPECT_TRUE(SegmentExists(name));

  {
    // This process attaches; the card's software runs in the daemon.
    ScopedEnv machine("VARIX_SIM", "attach:" + name);
    int found = 0;
    ASSERT_EQ(varix::controller::FindControllerCards(&found), 0);
    EXPECT_EQ(found, 2);
    ASSERT_EQ(qv_SelectPciCard(1), 0);
    ASSERT_EQ(qvMXI_Open(1), 0);
    EXPECT_EQ(qvMXI_CheckOrvexRunning(1, 0.1), 1);
    TOSI tosi{};
    qvMXI_RstMxiPtrs(1);
    EXPECT_EQ(qvMXI_OpCodeToLinkW(1, GETTOSI), 0);
    qvMXI_ReadLink(1, reinterpret_cast<char*>(&tosi), sizeof tosi, 4);
    EXPECT_STREQ(tosi.revision, "OS QUOR-160 V2.53");
    qv_CloseMiniPortDriver(-1);
  }

  kill(daemon.pid(), GetParam());
  EXPECT_EQ(daemon.Wait(), 0);
  EXPECT_FALSE(SegmentExists(name));
  Machine::Remove(name);  // should a failed check have left it
}

INSTANTIATE_TEST_SUITE_P(Signals, DaemonLifetime, ::testing::Values(SIGTERM, SIGINT, SIGHUP, SIGQUIT));

TEST(Daemon, RefusesWhatCannotNameASharedObject) {
  for (const std::string& name : {std::string("a/b"), std::string(65, 'x'), std::string("..x y")}) {
    Daemon daemon(name, "gt64115");
    ASSERT_GT(daemon.pid(), 0);
    EXPECT_EQ(daemon.Wait(), 2) << name;
    EXPECT_FALSE(SegmentExists(name)) << name;
  }
}

TEST(Daemon, RefusesAMachineThatRunsAlready) {
  const std::string name = "daemon-twice-" + std::to_string(getpid());
  Daemon first(name, "gt64115");
  ASSERT_FALSE(first.ReadLine().empty());
  Daemon second(name, "tx49");
  EXPECT_EQ(second.Wait(), 1);
  kill(first.pid(), SIGTERM);
  EXPECT_EQ(first.Wait(), 0);
  Machine::Remove(name);
}

// A reader that stops listening before the ready line does not end the
// machine with SIGPIPE; the machine runs until it is stopped.
TEST(Daemon, KeepsRunningWhenItsOutputIsClosed) {
  const std::string name = "daemon-deaf-" + std::to_string(getpid());
  Daemon daemon(name, "gt64115");
  ASSERT_GT(daemon.pid(), 0);
  daemon.CloseOutput();
  std::string error;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (Machine::Attach(name, &error) == nullptr && std::chrono::steady_clock::now() < deadline)
    usleep(10000);
  ASSERT_NE(Machine::Attach(name, &error), nullptr) << error;
  kill(daemon.pid(), SIGTERM);
  EXPECT_EQ(daemon.Wait(), 0);
  EXPECT_FALSE(SegmentExists(name));
}

// A killed varix-sim cannot remove its machine: nobody attaches to what it
// left, and the next varix-sim of the name replaces it, as long as the
// object is this user's private one.
TEST(Daemon, AMachineLeftByAKilledDaemonIsRefusedThenReplaced) {
  const std::string name = "daemon-killed-" + std::to_string(getpid());
  Daemon killed(name, "gt64115");
  ASSERT_FALSE(killed.ReadLine().empty());
  killed.Kill();
  ASSERT_TRUE(SegmentExists(name));
  std::string error;
  EXPECT_EQ(Machine::Attach(name, &error), nullptr);
  EXPECT_NE(error.find("'" + name + "': its varix-sim"), std::string::npos) << error;
  EXPECT_NE(error.find("has ended"), std::string::npos) << error;

  const int fd = shm_open(Machine::SegmentName(name).c_str(), O_RDWR, 0);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(fchmod(fd, 0640), 0);
  Daemon refused(name, "gt64115");
  EXPECT_EQ(refused.Wait(), 1);
  EXPECT_TRUE(SegmentExists(name));
  ASSERT_EQ(fchmod(fd, 0600), 0);
  close(fd);

  Daemon replacing(name, "tx49");
  EXPECT_EQ(replacing.ReadLine().rfind("varix-sim: machine '" + name + "' ready with 1 card", 0), 0u);
  auto attached = Machine::Attach(name, &error);
  ASSERT_NE(attached, nullptr) << error;
  EXPECT_EQ(attached->card(0).params().bridge, varix::sim::Bridge::Tx49);
  kill(replacing.pid(), SIGTERM);
  EXPECT_EQ(replacing.Wait(), 0);
  EXPECT_FALSE(SegmentExists(name));
}

// --- varix-sim as a command ---------------------------------------------------

struct Ran {
  int status = -1;  // exit code; -1 when it did not end by itself in time
  std::string out, err;
};

// Runs varix-sim with `args` to its end and the end of both its outputs,
// within a generous bound.
Ran RunVarixSim(std::vector<std::string> args) {
  Ran ran;
  int out[2], err[2];
  // Close-on-exec, so that varix-sim holds only its standard streams of them.
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return ran;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  posix_spawn_file_actions_addclose(&actions, err[0]);
  args.insert(args.begin(), VARIX_SIM_DAEMON);
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const bool spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0;
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  close(err[1]);
  pollfd streams[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* texts[2] = {&ran.out, &ran.err};
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  for (int open = 2; spawned && open > 0 && Clock::now() < deadline;) {
    if (poll(streams, 2, 100) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (streams[i].revents == 0) continue;
      char buffer[256];
      const ssize_t n = read(streams[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        texts[i]->append(buffer, static_cast<size_t>(n));
      } else {
        streams[i].fd = -1;
        --open;
      }
    }
  }
  close(out[0]);
  close(err[0]);
  int status = 0;
  if (spawned && waitpid(pid, &status, 0) == pid && WIFEXITED(status)) ran.status = WEXITSTATUS(status);
  return ran;
}

TEST(VarixSimCommand, HasItsHelpAndVersion) {
  const Ran help = RunVarixSim({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out.rfind("usage: varix-sim [--detach] --name NAME DESCRIPTION\n", 0), 0u) << help.out;
  EXPECT_NE(help.out.find("--detach"), std::string::npos);
  EXPECT_EQ(help.err, "");

  const Ran version = RunVarixSim({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out.rfind("varix-sim ", 0), 0u) << version.out;

  const Ran unknown = RunVarixSim({"--bogus"});
  EXPECT_EQ(unknown.status, 2);
  EXPECT_EQ(unknown.err.rfind("varix-sim: unknown option '--bogus'\n", 0), 0u) << unknown.err;
}

// A machine started in the background, found by its name and its pid; it
// is stopped (and, should it have been killed, its state removed) at the
// end.
class Detached {
 public:
  explicit Detached(const std::string& name, const std::string& description = "gt64115")
      : name_(name), ran_(RunVarixSim({"--detach", "--name", name, description})) {
    if (ran_.status == 0) pid_ = std::stoi(ran_.out);
  }
  ~Detached() {
    if (pid_ > 0) Stop(SIGKILL);
    Machine::Remove(name_);
  }
  const Ran& ran() const { return ran_; }
  pid_t pid() const { return pid_; }

  // Sends `signal` and waits, within a generous bound, until the process
  // has ended (it is not this process's child: nobody here reaps it).
  bool Stop(int signal) {
    kill(pid_, signal);
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while (!varix::os::ProcessEnded(pid_) && Clock::now() < deadline) usleep(1000);
    const bool ended = varix::os::ProcessEnded(pid_);
    pid_ = -1;
    return ended;
  }

 private:
  std::string name_;
  Ran ran_;
  pid_t pid_ = -1;
};

// The command returns with the process id once the machine is ready (with
// its output closed, so that $(...) returns too): a process that attaches
// right away finds it. A second start of the name names that process.
TEST(VarixSimCommand, DetachesOnceTheMachineIsReadyAndNamesItWhenStartedTwice) {
  const std::string name = "detached-" + std::to_string(getpid());
  Detached machine(name, "gt64115;tx49");
  ASSERT_EQ(machine.ran().status, 0) << machine.ran().err;
  EXPECT_EQ(machine.ran().out, std::to_string(machine.pid()) + "\n");
  EXPECT_EQ(machine.ran().err, "");
  std::string error;
  const auto attached = Machine::Attach(name, &error);
  ASSERT_NE(attached, nullptr) << error;
  EXPECT_EQ(attached->card_count(), 2u);

  for (const bool detach : {true, false}) {
    std::vector<std::string> args = {"--name", name, "tx49"};
    if (detach) args.insert(args.begin(), "--detach");
    const Ran second = RunVarixSim(args);
    EXPECT_EQ(second.status, 1);
    EXPECT_EQ(second.out, "");
    EXPECT_EQ(second.err, "varix-sim: simulated machine '" + name + "' runs already, in varix-sim process " +
                              std::to_string(machine.pid()) + "\n");
  }
  ASSERT_TRUE(machine.Stop(SIGTERM));
  EXPECT_FALSE(SegmentExists(name));
}

TEST(VarixSimCommand, ADetachedStartThatFailsSaysWhyAndGivesItsCode) {
  const Ran ran = RunVarixSim({"--detach", "--name", "detached-bad", "gt64115,os=sleeping"});
  EXPECT_EQ(ran.status, 2);
  EXPECT_EQ(ran.out, "");
  EXPECT_NE(ran.err.find("'os'"), std::string::npos) << ran.err;
}

// --- A machine that ends under its attached processes -------------------------

// However varix-sim ends, the attached process's cards leave the bus: the
// kit says so once, the card windows read all ones (RAM and registers), and
// commands fail at once, the card's answer read as a refusal, rather than
// waiting out their time limit or passing stale replies off as answers.
class MachineThatEnds : public ::testing::TestWithParam<int> {};

TEST_P(MachineThatEnds, LeavesTheAttachedCardsOffTheBus) {
  const std::string name = "ending-" + std::to_string(getpid());
  Detached machine(name);
  ASSERT_EQ(machine.ran().status, 0) << machine.ran().err;
  {
    SimCard sim("attach:" + name);
    ASSERT_EQ(qvMXI_CheckOrvexRunning(sim.number(), 0.1), 1);
    const auto* ram = reinterpret_cast<const unsigned char*>(sim.mailbox());
    void* epm = sim.card().K5Devices.pApp[GT64115NdxEPM];
    ASSERT_NE(epm, nullptr);
    ASSERT_NE(mmio_read8(epm), 0xFF);

    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(machine.Stop(GetParam()));
    const auto gone = Clock::now() + std::chrono::seconds(20);
    while (std::atomic_ref<const unsigned char>(ram[64]).load() != 0xFF && Clock::now() < gone) usleep(1000);
    EXPECT_EQ(std::atomic_ref<const unsigned char>(ram[64]).load(), 0xFF);
    EXPECT_EQ(mmio_read8(epm), 0xFF);
    EXPECT_EQ(mmio_read32(static_cast<char*>(epm)), 0xFFFFFFFFu);

    const auto start = Clock::now();
    for (int i = 0; i < 3; ++i) {
      qvMXI_RstMxiPtrs(sim.number());
      EXPECT_EQ(qvMXI_OpCodeToLinkW(sim.number(), GETTOSI), -1) << i;
    }
    EXPECT_EQ(qvMXI_CheckOrvexRunning(sim.number(), 0.1), 0);
    // Far below the link's time limit of about 5 s for one command.
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
    const std::string said = ::testing::internal::GetCapturedStderr();
    const std::string line = "varix: machine " + name + " has ended";
    EXPECT_EQ(said.find(line), said.rfind(line)) << said;
    EXPECT_EQ(said.rfind(line, 0), 0u) << said;
  }
  QuorClose();
}

INSTANTIATE_TEST_SUITE_P(Signals, MachineThatEnds, ::testing::Values(SIGTERM, SIGKILL),
                         [](const auto& info) { return info.param == SIGTERM ? "SIGTERM" : "SIGKILL"; });

}  // namespace

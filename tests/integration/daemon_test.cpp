// varix-sim, the daemon that runs a named machine: it says when the machine
// is ready, its cards' software answers the processes that attach, and a
// stop signal removes the machine's shared state; what a killed one leaves
// is refused and then replaced. Bad names are refused before anything is
// created.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "controller/quorsrvr.h"
#include "sim/machine.h"
#include "test_env.h"
#include "varix/varix.h"

extern char** environ;

namespace {

using varix::sim::Machine;
using varix::test::ScopedEnv;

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

}  // namespace

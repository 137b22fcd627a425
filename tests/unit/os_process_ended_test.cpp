// Whether the maker of a shared object has ended: a process that exited
// has, even while its parent has not reaped it yet; a running one has not.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "platform/os/private_object.h"

namespace {

using varix::os::ProcessEnded;

TEST(ProcessEnded, AnExitedProcessHasEndedBeforeAndAfterItIsReaped) {
  EXPECT_FALSE(ProcessEnded(getpid()));
  EXPECT_FALSE(ProcessEnded(0));

  const pid_t child = fork();
  if (child == 0) _exit(0);
  ASSERT_GT(child, 0);
  // Not reaped: the child stays a zombie until waitpid below.
  bool ended = false;
  for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
       !(ended = ProcessEnded(child)) && std::chrono::steady_clock::now() < end;)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(ended);
  siginfo_t info{};
  ASSERT_EQ(waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT), 0);
  EXPECT_TRUE(ProcessEnded(child));  // still unreaped: WNOWAIT left it
  ASSERT_EQ(waitpid(child, nullptr, 0), child);
  EXPECT_TRUE(ProcessEnded(child));
}

}  // namespace

/*
 * Checks that Sleep lasts its full time under a stream of signals, and that GetVersionEx fills a
 * record only when its size field is exactly 148. The sleep test shares an atomic counter with its
 * signal handler, to prove that signals really arrived.
 */
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include "platform/os/os.h"

namespace varix::os {
namespace {

std::atomic<int> interruptions{0};
void CountInterruption(int) { ++interruptions; }

TEST(SleepTest, SignalsDoNotCutTheSleepShort) {
  struct sigaction action {};
  action.sa_handler = CountInterruption;  // no SA_RESTART: the sleep sees EINTR
  sigemptyset(&action.sa_mask);
  struct sigaction previous;
  ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);

  // The signal is aimed at this thread; one sent to the whole process could be delivered to the
  // interrupter instead.
  const pthread_t sleeper = pthread_self();
  std::atomic<bool> done{false};
  std::thread interrupter([&] {
    while (!done) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      if (!done) pthread_kill(sleeper, SIGUSR1);
    }
  });
  const auto start = std::chrono::steady_clock::now();
  Sleep(300);
  const auto slept = std::chrono::steady_clock::now() - start;
  done = true;
  // Join before restoring the old action: a late SIGUSR1 under the default action would end the
  // process.
  interrupter.join();
  sigaction(SIGUSR1, &previous, nullptr);

  EXPECT_GT(interruptions.load(), 0);
  EXPECT_GE(slept, std::chrono::milliseconds(300));
}

TEST(GetVersionExTest, ReportsThePlatformInAFullSizedRecord) {
  OSVERSIONINFOA info;
  // The non-zero fill means that a NUL found in szCSDVersion was written by the call.
  std::memset(&info, 0x5A, sizeof info);
  info.dwOSVersionInfoSize = sizeof info;
  ASSERT_TRUE(GetVersionEx(&info));
  EXPECT_EQ(info.dwOSVersionInfoSize, 148u);
  EXPECT_EQ(info.dwPlatformId, VER_PLATFORM_WIN32_NT);
  EXPECT_NE(std::memchr(info.szCSDVersion, '\0', sizeof info.szCSDVersion), nullptr);
}

TEST(GetVersionExTest, RefusesOtherRecordSizes) {
  EXPECT_FALSE(GetVersionEx(nullptr));
  for (uint32_t size : {0u, 20u, 147u, 149u, 156u}) {
    OSVERSIONINFOA info{};
    info.dwOSVersionInfoSize = size;
    info.dwPlatformId = 77;
    EXPECT_FALSE(GetVersionEx(&info)) << size;
    EXPECT_EQ(info.dwPlatformId, 77u) << "record written for size " << size;
  }
}

}  // namespace
}  // namespace varix::os

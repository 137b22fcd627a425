// A card whose mutex another thread holds until the test lets it go: what
// a command does while the mutex is not to be had, and what it does once
// the holder has released it.
//
//   class HeldMutexTest : public HeldCardMutex {};
//   TEST_F(HeldMutexTest, Waits) {
//     ... a command on another thread ...
//     Release([&] { /* runs on the holder while it still holds the mutex */ });
//   }
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <future>
#include <string>
#include <thread>

#include "card/quorio.h"
#include "platform/os/os.h"
#include "sim_card.h"

namespace varix::test {

class HeldCardMutex : public ::testing::Test {
 protected:
  // `machine` describes the simulated machine whose card 0 is held.
  explicit HeldCardMutex(const std::string& machine = "gt64115,os=hung") : sim(machine) {}

  void SetUp() override {
    mutex_ = varix::os::NamedMutex::Create(name_.c_str());
    ASSERT_NE(mutex_, nullptr);
    SetCardMutex(sim.number(), mutex_);
    holder_ = std::thread([this] {
      varix::os::MutexGuard hold(mutex_, 1000);
      held_.set_value(hold.owned());
      release_.get_future().get()();
    });
    ASSERT_TRUE(held_.get_future().get());
  }
  void TearDown() override {
    Release();
    if (holder_.joinable()) holder_.join();
    SetCardMutex(sim.number(), nullptr);
    varix::os::NamedMutex::Remove(name_.c_str());
  }

  // The holder runs `last` while it still holds the mutex, then lets go.
  void Release(std::function<void()> last = [] {}) {
    if (released_) return;
    released_ = true;
    release_.set_value(std::move(last));
  }

  SimCard sim;

 private:
  const std::string name_ = "VarixHeldCardMutex" + std::to_string(getpid());
  varix::os::NamedMutex* mutex_ = nullptr;
  std::promise<bool> held_;
  std::promise<std::function<void()>> release_;
  bool released_ = false;
  std::thread holder_;
};

}  // namespace varix::test

// Closing cards while other threads of the process use them: a close waits
// for every command of this process that holds the card, however long it
// holds it, and never for its own thread; search and close on two threads
// leave the registry wholly open or wholly closed.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <semaphore>
#include <string>
#include <thread>

#include "card/quorio.h"
#include "card_player.h"
#include "controller/quorsrvr.h"
#include "platform/os/os.h"
#include "sim/machine.h"
#include "sim_card.h"
#include "test_env.h"
#include "varix/opcodes.h"
#include "varix/varix.h"

namespace {

using namespace std::chrono_literals;
using varix::test::CardPlayer;
using varix::test::LinkStream;
using varix::test::ScopedEnv;
using varix::test::SimCard;

// A wait that has not ended by then is a deadlock: the process ends at
// once, failed, rather than hanging the run in the close at the test's end.
constexpr auto kStuck = 30s;

void EndIfStuck(bool finished, const char* what) {
  if (finished) return;
  std::fprintf(stderr, "deadlock: %s\n", what);
  std::_Exit(1);
}

// Runs `body` on a thread of its own and waits for it to finish.
void RunToTheEnd(const char* what, std::function<void()> body) {
  std::packaged_task<void()> task(std::move(body));
  std::future<void> done = task.get_future();
  std::thread thread(std::move(task));
  EndIfStuck(done.wait_for(kStuck) == std::future_status::ready, what);
  thread.join();
}

// Gives card 0 a mutex of this test's own, as start-up would give it
// "VarixMutex0", so that unit tests running side by side do not share it.
class OwnCardMutex {
 public:
  explicit OwnCardMutex(int card) : card_(card) {
    SetCardMutex(card_, varix::os::NamedMutex::Create(name_.c_str()));
  }
  ~OwnCardMutex() {
    SetCardMutex(card_, nullptr);
    varix::os::NamedMutex::Remove(name_.c_str());
  }
  bool exists() const { return CardMutex(card_) != nullptr; }

 private:
  int card_;
  const std::string name_ = "VarixRegistryCloseTest" + std::to_string(getpid());
};

// The mailbox as the simulated machine holds it: it stays when the close
// unmaps the library's window, so the test can play the card across it.
MXIDEV* MachineMailbox(const SimCard& sim) {
  const auto offset = reinterpret_cast<char*>(sim.mailbox()) - sim.window();
  return reinterpret_cast<MXIDEV*>(varix::sim::Machine::Process()->card(0).ram() + offset);
}

// A command holds the card's mutex for longer than the close waits for it:
// with a stopped card timer only the link's poll count bounds its wait. The
// close waits on for the command, which finishes on the card it started on.
TEST(RegistryClose, WaitsForACommandOfAnotherThreadThatHoldsTheCardPastTheMutexWait) {
  constexpr auto kAnswerAfter = 5500ms;  // the close waits 5000 ms for the mutex
  SimCard sim("gt64115,os=hung,timer=stop");
  const OwnCardMutex mutex(sim.number());
  ASSERT_TRUE(mutex.exists());
  CardPlayer player(MachineMailbox(sim));
  player.Script(RDSTPOFF, LinkStream::Reply().Double(3.0), std::nullopt, kAnswerAfter);

  int result = 1;
  double value = 0.0;
  std::thread command([&] { result = rddpoffset(1, &value); });
  ASSERT_TRUE(player.WaitForRequests(1));  // the command holds the card and waits
  RunToTheEnd("QuorClose", [] { QuorClose(); });
  command.join();
  EXPECT_EQ(result, 0);
  EXPECT_EQ(value, 3.0);
  EXPECT_EQ(CardObject(sim.number()), nullptr);
}

// A thread that holds the card takes it again while a close waits for it:
// the inner guard does not queue behind the close, and the card stays until
// the outer one goes.
TEST(RegistryClose, AHolderNestsItsGuardWhileACloseWaits) {
  SimCard sim("gt64115,os=hung");
  std::binary_semaphore held{0}, nest{0};
  bool present_inside = false;
  std::thread holder([&] {
    const CardGuard outer(sim.number());
    held.release();
    nest.acquire();
    const CardGuard inner(sim.number());
    present_inside = CardObject(sim.number()) != nullptr;
  });
  held.acquire();
  std::thread close([&] { qv_CloseMiniPortDriver(sim.number()); });
  std::this_thread::sleep_for(200ms);  // time for the close to reach its wait
  nest.release();
  RunToTheEnd("holder", [&] { holder.join(); });
  close.join();
  EXPECT_TRUE(present_inside);
  EXPECT_EQ(CardObject(sim.number()), nullptr);
}

// A child forked while another thread holds the card has only the forking
// thread: its close, as at its exit, waits for no thread that the child
// lacks, and the registry lock is its own to take.
TEST(RegistryClose, AForkedChildClosesWhatAnotherThreadOfItsParentHeld) {
  SimCard sim("gt64115,os=hung");
  std::binary_semaphore held{0}, done{0};
  std::thread holder([&] {
    const CardGuard guard(sim.number());
    held.release();
    done.acquire();
  });
  held.acquire();
  const pid_t child = fork();
  if (child == 0) {
    qv_CloseMiniPortDriver(-1);
    _exit(CardObject(sim.number()) == nullptr && MiniPortDriverOpened == 0 ? 0 : 1);
  }
  ASSERT_GT(child, 0);
  int status = -1;
  for (auto end = std::chrono::steady_clock::now() + kStuck;
       waitpid(child, &status, WNOHANG) == 0 && std::chrono::steady_clock::now() < end;)
    std::this_thread::sleep_for(10ms);
  if (!WIFEXITED(status)) kill(child, SIGKILL);
  done.release();
  holder.join();
  ASSERT_TRUE(WIFEXITED(status)) << "the child's close did not end";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A start-up holds its card while its search replaces objects left from
// before the entry state was reset: the search deletes that card too,
// without waiting for its own thread.
TEST(RegistryClose, AStartUpReplacesTheObjectOfTheCardItHolds) {
  SimCard sim("gt64115,os=hung");
  const OwnCardMutex mutex(sim.number());
  ASSERT_TRUE(mutex.exists());
  DllEntryPoint(nullptr, 1, nullptr);  // the objects stay, the registry reads as closed
  int result = 0;
  RunToTheEnd("quorinit", [&] {
    TOSI tosi;
    result = quorinit(&tosi);
  });
  EXPECT_EQ(result, 32);  // the card's system takes no command
  EXPECT_EQ(MiniPortDriverOpened, 1);
  EXPECT_NE(CardObject(sim.number()), nullptr);
}

// The application's routine closes the card it runs for: the close neither
// waits for the routine's thread nor for a card the thread holds.
TEST(RegistryClose, TheInterruptRoutineMayCloseTheCard) {
  static std::binary_semaphore closed{0};
  SimCard sim("gt64115");
  ASSERT_EQ(VARIX_SetBoardIntRoutine([](int) {
              QuorClose();
              closed.release();
            }),
            0);
  varix::sim::Machine::Process()->card(0).raise_interrupt();
  EndIfStuck(closed.try_acquire_for(kStuck), "QuorClose in the interrupt routine");
  EXPECT_EQ(MiniPortDriverOpened, 0);
  EXPECT_EQ(CardObject(sim.number()), nullptr);
}

// Search and close race each other round after round; each round leaves the
// driver, the flags and the eight objects all open or all closed.
TEST(RegistryClose, SearchAndCloseOnTwoThreadsLeaveTheRegistryWhole) {
  const ScopedEnv machine("VARIX_SIM", "gt64115;tx49");
  for (int round = 0; round < 20; ++round) {
    std::thread search([] {
      int found = 0;
      varix::controller::FindControllerCards(&found);
    });
    std::thread close([] { qv_CloseMiniPortDriver(-1); });
    search.join();
    close.join();
    const bool open = MiniPortDriverOpened == 1;
    EXPECT_EQ(loaded, open ? 1 : 0) << "round " << round;
    for (int card = 0; card < kMaxCards; ++card)
      EXPECT_EQ(CardObject(card) != nullptr, open) << "round " << round << ", card " << card;
  }
  qv_CloseMiniPortDriver(-1);
}

}  // namespace

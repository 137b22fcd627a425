// Device interrupts, callbacks, events, threads and shared memory of the kit.
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <mutex>
#include <thread>

#include "platform/kit/kit.h"
#include "platform/mmio.h"
#include "sim/machine.h"
#include "test_env.h"

namespace {

using namespace std::chrono_literals;
using varix::sim::Card;

// Runs the kit's interrupt, event, thread and shared memory calls against two simulated cards, a
// GT-64115 at index 0 and a TX49 at index 1. The fixture opens the driver and maps the registers
// of both cards. Isr::Routine then runs on a thread of the kit, notes its context under a mutex
// and acknowledges the cause through that mapping, while the test thread waits on the condition
// variable. A callback must exist before the interrupt that uses it, and it can be removed only
// once that interrupt is gone.
constexpr uint32_t M = 1024 * 1024;
// 80 M is 0x5000000, so the bridge registers lie at 0x85000000, and those of the TX49 at
// 0x89000000. The sums are formed in 32 bits before they are widened, so an offset must keep them
// below 4 G.
constexpr uint64_t kGtBridge = 0x80000000 + 80 * M;
constexpr uint64_t kTxRegisters = 0x88000000 + 16 * M;
// An upper bound for waits that are expected to succeed; they return as soon as their condition
// holds.
constexpr auto kGenerous = 10s;
// Long enough for a dispatch thread that was going to call to have called.
constexpr auto kQuiet = 50ms;

// What the callback saw, and the card register it acknowledges, as a
// kernel-level routine of a card does.
struct Isr {
  // Selects the acknowledge write in Routine, because the two cards clear a cause in opposite
  // ways.
  enum class Bridge { Gt64115, Tx49 };
  explicit Isr(Bridge bridge) : bridge(bridge) {}
  const Bridge bridge;
  uint8_t* registers = nullptr;
  // Routine holds this from the count to its return, except while it waits on `hold`. A waiter
  // that sees the new count therefore also knows that the acknowledge write is done.
  std::mutex mutex;
  std::condition_variable changed;
  int calls = 0;
  InterruptUserContext last{};
  bool hold = false;  // a call waits while set
  bool remove_itself = false;

  static Error Routine(void* args, void* context) {
    auto* isr = static_cast<Isr*>(args);
    std::unique_lock lock(isr->mutex);
    isr->last = *static_cast<InterruptUserContext*>(context);
    ++isr->calls;
    isr->changed.notify_all();
    isr->changed.wait(lock, [&] { return !isr->hold; });
    if (isr->bridge == Bridge::Gt64115) {
      // Every bit is set but 0x400000, the one the test unmasks: here a cause is cleared by
      // writing 0 to it, and the ones leave the other causes alone.
      mmio_write32(isr->registers + 0xC18, 0xFFBFFFFF);
    } else {
      // Here the cause bit is cleared by writing 1 to it.
      mmio_write32(isr->registers + 0xFF514, 4);
    }
    // The handle comes from the context of this call, as the Isr keeps none of its own. The mutex
    // is still held, so WaitCalls returns after the removal.
    if (isr->remove_itself) KS_removeInterrupt(isr->last.hInterrupt);
    return KS_OK;
  }

  // Compares with >=, so calls beyond `n` do not make it fail; false means that 10 s went by.
  bool WaitCalls(int n) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, kGenerous, [&] { return calls >= n; });
  }
  int Calls() {
    std::lock_guard lock(mutex);
    return calls;
  }
  void Release() {
    std::lock_guard lock(mutex);
    hold = false;
    changed.notify_all();
  }
};

// The environment is set when the fixture object is built, before SetUp opens the driver, so the
// machine is made with these two cards.
class KitInterrupt : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(KS_openDriver(), KS_OK);
    void* user = nullptr;
    ASSERT_EQ(KS_mapPhysMem(&user, nullptr, kGtBridge, 4096, 0x405), KS_OK);
    gt_.registers = static_cast<uint8_t*>(user);
    // A whole megabyte, since the TX49 registers used here, 0xFF514 and 0xFF524, lie near its end;
    // 4096 bytes are enough for 0xC18 and 0xC24 of the bridge.
    ASSERT_EQ(KS_mapPhysMem(&user, nullptr, kTxRegisters, M, 0x405), KS_OK);
    tx_.registers = static_cast<uint8_t*>(user);
  }

  void TearDown() override {
    KS_unmapPhysMem(gt_.registers);
    KS_unmapPhysMem(tx_.registers);
  }

  // A device interrupt of the card named by `resource` calling `isr`.
  KSHandle Install(const char* resource, Isr& isr, KSHandle* callback) {
    KSResourceInfoEx info{};
    KSHandle interrupt = 0;
    // EXPECT instead of ASSERT, which cannot be used in a function that returns a value. The
    // callback handle goes back to the caller, who has to remove it after the interrupt.
    EXPECT_EQ(KS_getResourceInfoEx(resource, &info), KS_OK);
    EXPECT_EQ(KS_createCallBack(callback, Isr::Routine, &isr, 12, 0), KS_OK);
    EXPECT_EQ(KS_createDeviceInterrupt(&interrupt, &info, *callback, 0x40402), KS_OK);
    EXPECT_NE(interrupt, 0u);
    return interrupt;
  }

  // Usable only once the driver is open, as there is no process machine before that. The index
  // follows the order in VARIX_SIM.
  static Card& card(size_t i) { return varix::sim::Machine::Process()->card(i); }

  varix::test::ScopedEnv sim_{"VARIX_SIM", "gt64115;tx49"};
  Isr gt_{Isr::Bridge::Gt64115};
  Isr tx_{Isr::Bridge::Tx49};
};

// The doubled backslashes each give one in the name, so it ends in a backslash and the digit 0,
// not in an extra terminator.
constexpr const char* kGtName = "PCI\\VEN_11AB&DEV_4611&SUBSYS_02015156\\0";
constexpr const char* kTxName = "PCI\\VEN_102F&DEV_0180&SUBSYS_06015156\\0";

TEST_F(KitInterrupt, TheCardsLineReachesTheCallbackOnlyWhenLetThrough) {
  KSHandle callback = 0;
  KSHandle interrupt = Install(kGtName, gt_, &callback);

  card(0).raise_interrupt();  // masked at the card: nothing
  std::this_thread::sleep_for(kQuiet);
  EXPECT_EQ(gt_.Calls(), 0);

  mmio_write32(gt_.registers + 0xC24, 0x400000);  // the pending cause gets through
  ASSERT_TRUE(gt_.WaitCalls(1));
  EXPECT_EQ(gt_.last.ctxType, KS_INTERRUPT_CONTEXT);
  EXPECT_EQ(gt_.last.hInterrupt, interrupt);
  EXPECT_EQ(gt_.last.irq, card(0).irq());
  // WaitCalls(1) could return only after Routine had acknowledged and let go of the mutex, so this
  // is a new cause and not the rest of the first.
  card(0).raise_interrupt();
  ASSERT_TRUE(gt_.WaitCalls(2));

  ASSERT_EQ(KS_disableInterrupt(interrupt), KS_OK);
  card(0).raise_interrupt();
  std::this_thread::sleep_for(kQuiet);
  // The cause raised while disabled stays at the card, and the enable below turns it into call 3.
  EXPECT_EQ(gt_.Calls(), 2);
  ASSERT_EQ(KS_enableInterrupt(interrupt), KS_OK);  // still asserted: called now
  ASSERT_TRUE(gt_.WaitCalls(3));
  EXPECT_EQ(mmio_read32(gt_.registers + 0xC18) & 0x400000, 0u);

  // An interrupt still refers to the callback, so it is refused here and accepted at the end.
  EXPECT_EQ(KS_removeCallBack(callback), KSERROR_BUSY);
  ASSERT_EQ(KS_removeInterrupt(interrupt), KS_OK);
  card(0).raise_interrupt();
  std::this_thread::sleep_for(kQuiet);
  EXPECT_EQ(gt_.Calls(), 3);
  EXPECT_EQ(KS_removeInterrupt(interrupt), KSERROR_OBJECT_NOT_FOUND);
  EXPECT_EQ(KS_removeCallBack(callback), KS_OK);
}

TEST_F(KitInterrupt, Tx49StatusAndEnable) {
  KSHandle callback = 0;
  KSHandle interrupt = Install(kTxName, tx_, &callback);
  // The enable register is 16 bits wide, unlike the 32-bit status register that Routine writes.
  mmio_write16(tx_.registers + 0xFF524, 4);
  card(1).raise_interrupt();
  ASSERT_TRUE(tx_.WaitCalls(1));
  EXPECT_EQ(tx_.last.hInterrupt, interrupt);
  ASSERT_EQ(KS_removeInterrupt(interrupt), KS_OK);
  EXPECT_EQ(mmio_read32(tx_.registers + 0xFF514) & 4, 0u);
  EXPECT_EQ(KS_removeCallBack(callback), KS_OK);
}

TEST_F(KitInterrupt, SimulatedInterruptsCallWithoutTheLine) {
  KSHandle callback = 0;
  KSHandle interrupt = Install(kGtName, gt_, &callback);
  ASSERT_EQ(KS_simulateInterrupt(interrupt), KS_OK);
  ASSERT_TRUE(gt_.WaitCalls(1));
  EXPECT_EQ(gt_.last.hInterrupt, interrupt);

  // A simulation while disabled waits for the enable.
  ASSERT_EQ(KS_disableInterrupt(interrupt), KS_OK);
  // Accepted although the interrupt is disabled: the count stays 1 until the enable delivers the
  // request as call 2.
  ASSERT_EQ(KS_simulateInterrupt(interrupt), KS_OK);
  std::this_thread::sleep_for(kQuiet);
  EXPECT_EQ(gt_.Calls(), 1);
  ASSERT_EQ(KS_enableInterrupt(interrupt), KS_OK);
  ASSERT_TRUE(gt_.WaitCalls(2));
  EXPECT_EQ(KS_removeInterrupt(interrupt), KS_OK);
  EXPECT_EQ(KS_simulateInterrupt(interrupt), KSERROR_OBJECT_NOT_FOUND);
}

TEST_F(KitInterrupt, DisableWaitsForARunningCallback) {
  KSHandle callback = 0;
  KSHandle interrupt = Install(kGtName, gt_, &callback);
  // Set before the interrupt is simulated, so that the first call already stops inside Routine.
  // Waiting there releases the mutex, which lets WaitCalls see the count while the call is still
  // running.
  gt_.hold = true;
  ASSERT_EQ(KS_simulateInterrupt(interrupt), KS_OK);
  ASSERT_TRUE(gt_.WaitCalls(1));

  std::atomic<bool> returned{false};
  // The disable needs a thread of its own: it blocks until Release, which the test thread has to
  // call.
  std::thread disabler([&] {
    EXPECT_EQ(KS_disableInterrupt(interrupt), KS_OK);
    returned = true;
  });
  std::this_thread::sleep_for(kQuiet);
  // EXPECT, because an ASSERT would leave the test with the thread still joinable and end the
  // process.
  EXPECT_FALSE(returned);
  gt_.Release();
  disabler.join();
  EXPECT_TRUE(returned);
  EXPECT_EQ(KS_removeInterrupt(interrupt), KS_OK);
}

TEST_F(KitInterrupt, ACallbackMayRemoveItsOwnInterrupt) {
  KSHandle callback = 0;
  KSHandle interrupt = Install(kGtName, gt_, &callback);
  gt_.remove_itself = true;
  ASSERT_EQ(KS_simulateInterrupt(interrupt), KS_OK);
  ASSERT_TRUE(gt_.WaitCalls(1));
  // The callback can stay busy for a moment after Routine has let go of the mutex. The removal is
  // itself the loop condition, so the pass that ends the loop has also removed the callback.
  for (auto deadline = std::chrono::steady_clock::now() + kGenerous;
       KS_removeCallBack(callback) == KSERROR_BUSY && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(KS_simulateInterrupt(interrupt), KSERROR_OBJECT_NOT_FOUND);
}

TEST_F(KitInterrupt, BadArguments) {
  KSResourceInfoEx info{};
  KSHandle handle = 0;
  EXPECT_EQ(KS_createCallBack(&handle, nullptr, nullptr, 12, 0), KSERROR_BAD_PARAMETER);
  // The resource is empty here too, yet the unknown callback is what gets reported; with a valid
  // callback the same resource gives KSERROR_BAD_PARAMETER below.
  EXPECT_EQ(KS_createDeviceInterrupt(&handle, &info, 12345, 0x40402), KSERROR_OBJECT_NOT_FOUND);
  KSHandle callback = 0;
  ASSERT_EQ(KS_createCallBack(&callback, Isr::Routine, &gt_, 12, 0), KS_OK);
  EXPECT_EQ(KS_createDeviceInterrupt(&handle, &info, callback, 0x40402), KSERROR_BAD_PARAMETER);
  EXPECT_EQ(KS_enableInterrupt(callback), KSERROR_OBJECT_NOT_FOUND);  // not an interrupt
  EXPECT_EQ(KS_removeCallBack(callback), KS_OK);
}

class KitObjects : public KitInterrupt {};

TEST_F(KitObjects, EventsAreTakenByOneWaitAndWakeWaitersWhenClosed) {
  KSHandle event = 0;
  ASSERT_EQ(KS_createEvent(&event, "VARIXEvent1", 0), KS_OK);
  ASSERT_EQ(KS_setEvent(event), KS_OK);
  // A second set before any wait adds nothing: the first wait takes the event and the next one
  // times out.
  ASSERT_EQ(KS_setEvent(event), KS_OK);
  EXPECT_EQ(KS_waitForEvent(event, 0, 0), KS_OK);
  EXPECT_EQ(KS_waitForEvent(event, 0, 20), KSERROR_TIMEOUT);

  // Events of one name are distinct objects.
  KSHandle other = 0;
  ASSERT_EQ(KS_createEvent(&other, "VARIXEvent1", 0), KS_OK);
  EXPECT_NE(other, event);
  ASSERT_EQ(KS_setEvent(other), KS_OK);
  EXPECT_EQ(KS_waitForEvent(event, 0, 20), KSERROR_TIMEOUT);

  Error woken = KS_OK;
  std::thread waiter([&] { woken = KS_waitForEvent(event, 0, 0); });
  // Gives the waiter time to be inside the wait. If the close came first, it would get
  // KSERROR_OBJECT_NOT_FOUND instead of KSERROR_CLOSED.
  std::this_thread::sleep_for(kQuiet);
  ASSERT_EQ(KS_closeEvent(event), KS_OK);
  waiter.join();
  EXPECT_EQ(woken, KSERROR_CLOSED);
  EXPECT_EQ(KS_waitForEvent(event, 0, 0), KSERROR_OBJECT_NOT_FOUND);
  EXPECT_EQ(KS_closeEvent(event), KSERROR_OBJECT_NOT_FOUND);
  EXPECT_EQ(KS_closeEvent(other), KS_OK);
}

TEST_F(KitObjects, ThreadsRunAndAreRemovedOnceEnded) {
  struct Work {
    KSHandle event = 0;
    std::atomic<int> state{0};
    std::atomic<Error> priority{-1};
    static Error Routine(void* args) {
      auto* work = static_cast<Work*>(args);
      // Stored before `state`, so whoever sees state 1 also sees the result of this call.
      work->priority = KS_setThreadPrio(30);
      work->state = 1;
      // The event is not set in this test; closing it is what ends the wait.
      KS_waitForEvent(work->event, 0, 0);
      work->state = 2;
      return KS_OK;
    }
  } work;
  ASSERT_EQ(KS_createEvent(&work.event, "work", 0), KS_OK);
  HANDLE thread = nullptr;
  ASSERT_EQ(KS_createThread(Work::Routine, &work, &thread), KS_OK);
  ASSERT_NE(thread, nullptr);
  for (auto deadline = std::chrono::steady_clock::now() + kGenerous;
       work.state == 0 && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(work.priority, KS_OK);
  EXPECT_EQ(KS_removeThread(thread), KSERROR_BUSY);  // still waiting: not stopped
  ASSERT_EQ(KS_closeEvent(work.event), KS_OK);
  // Nothing waits between the close and this call, so the removal itself has to give the thread
  // time to end.
  EXPECT_EQ(KS_removeThread(thread), KS_OK);
  EXPECT_EQ(work.state, 2);
  EXPECT_EQ(KS_removeThread(thread), KS_OK);  // an ended thread stays removed
  EXPECT_EQ(KS_removeThread(reinterpret_cast<HANDLE>(uintptr_t{1} << 40)),
            KSERROR_OBJECT_NOT_FOUND);
  EXPECT_EQ(KS_setThreadPrio(0), KSERROR_BAD_PARAMETER);
  EXPECT_EQ(KS_setThreadPrio(256), KSERROR_BAD_PARAMETER);
}

// From here on the host gives this process no new thread.
bool RefuseNewThreads() {
  // Loads the system call number. SYS_clone skips two statements and SYS_clone3 one, and both land
  // on the last, which fails the call with EAGAIN; other numbers fall through to the allow.
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_clone, 2, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_clone3, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EAGAIN),
  };
  sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
  // An unprivileged process must give up new privileges before it may install a filter. The filter
  // cannot be taken off again, so this belongs in a child process.
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// Operations that start a thread fail with the kit's code when the host has
// none to give, and leave no object behind.
TEST_F(KitObjects, WithoutANewThreadTheOperationsThatNeedOneFail) {
  // The child runs the test again from its start, so it opens the driver and creates the callback
  // itself before it reaches the statement under test.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  KSResourceInfoEx info{};
  ASSERT_EQ(KS_getResourceInfoEx(kGtName, &info), KS_OK);
  KSHandle callback = 0;
  ASSERT_EQ(KS_createCallBack(&callback, Isr::Routine, &gt_, 12, 0), KS_OK);
  // Only output and exit status leave the child, so each failed check is named on stderr and the
  // later ones still run.
  auto check = [](bool ok, const char* what) {
    if (!ok) std::fprintf(stderr, "failed: %s\n", what);
    return ok;
  };
  // The handle starts at 7 so that a 0 afterwards proves that the failed call cleared it. _exit
  // does not flush, hence the fflush before it.
  EXPECT_EXIT(
      {
        bool ok = check(RefuseNewThreads(), "no new threads");
        KSHandle interrupt = 7;
        ok &= check(KS_createDeviceInterrupt(&interrupt, &info, callback, 0x40402) == KSERROR_SYSTEM,
                    "device interrupt");
        ok &= check(interrupt == 0, "no interrupt handle");
        ok &= check(KS_removeCallBack(callback) == KS_OK, "no interrupt uses the callback");
        HANDLE thread = nullptr;
        ok &= check(KS_createThread([](void*) { return KS_OK; }, nullptr, &thread) == KSERROR_SYSTEM,
                    "thread");
        ok &= check(thread == nullptr, "no thread handle");
        std::fflush(stderr);
        _exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(KitObjects, SharedMemoryIsZeroedAndSeenAtBothAddresses) {
  void* user = nullptr;
  void* kernel = nullptr;
  ASSERT_EQ(KS_createSharedMem(&user, &kernel, "VARIXSharedMem1", 32, 0), KS_OK);
  EXPECT_EQ(user, kernel);
  const char zeros[32] = {};
  EXPECT_EQ(std::memcmp(user, zeros, 32), 0);
  void* second = nullptr;
  // The same name again gives a separate block, which needs its own free.
  ASSERT_EQ(KS_createSharedMem(&second, nullptr, "VARIXSharedMem1", 32, 0), KS_OK);
  EXPECT_NE(second, user);
  EXPECT_EQ(KS_freeSharedMem(user), KS_OK);
  EXPECT_EQ(KS_freeSharedMem(user), KSERROR_OBJECT_NOT_FOUND);
  EXPECT_EQ(KS_freeSharedMem(second), KS_OK);
  EXPECT_EQ(KS_createSharedMem(&user, nullptr, "x", 0, 0), KSERROR_BAD_PARAMETER);
}

}  // namespace

// The interrupt path: the kernel-level routines against a register file of
// their own, and the whole path end to end on a simulated card.
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <semaphore>
#include <string>
#include <thread>
#include <vector>

#include "card/interrupt_event.h"
#include "card/quorio.h"
#include "platform/mmio.h"
#include "sim/machine.h"
#include "sim_card.h"
#include "test_env.h"

namespace varix::test {
void PrintTo(const MsgRecord& r, std::ostream* os) {
  *os << r.kind << " [" << r.caption << "] " << testing::PrintToString(r.text);
}
}  // namespace varix::test

namespace {

using namespace std::chrono_literals;
using varix::sim::Card;
using varix::test::MsgBoxCapture;
using varix::test::MsgRecord;
using varix::test::SimCard;

// A register window that records every write; reads return the stored word.
class RecordingRegisters : public varix::mmio::Device {
 public:
  static constexpr size_t kSize = 1 << 20;

  struct Write {
    uint64_t offset;
    unsigned width;
    uint32_t value;
    bool operator==(const Write&) const = default;
  };

  RecordingRegisters() {
    base_ = mmap(nullptr, kSize, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    varix::mmio::map_window(base_, kSize, this, 0);
  }
  ~RecordingRegisters() {
    varix::mmio::unmap_window(base_);
    munmap(base_, kSize);
  }

  uint32_t read(uint64_t offset, unsigned) override { return words[offset]; }
  void write(uint64_t offset, unsigned width, uint32_t value) override {
    writes.push_back({offset, width, value});
  }

  void* base() const { return base_; }

  std::map<uint64_t, uint32_t> words;
  std::vector<Write> writes;

 private:
  void* base_;
};

using KernelRoutine = Error (*)(void*, void*);

struct IsrCase {
  const char* name;
  KernelRoutine routine;
  uint32_t cause;  // register offset
  uint32_t causeValue;
  bool sameHandle;
  std::vector<RecordingRegisters::Write> writes;
  uint32_t count;
};

void PrintTo(const IsrCase& c, std::ostream* os) { *os << c.name; }

class KernelRoutineCases : public testing::TestWithParam<IsrCase> {};

// A call acknowledges and counts only the card's own interrupt: its handle,
// with its cause bit set. Anything else on a shared line leaves the card and
// the record alone.
TEST_P(KernelRoutineCases, AcknowledgesOnlyTheCardsOwnInterrupt) {
  const IsrCase& c = GetParam();
  RecordingRegisters registers;
  registers.words[c.cause] = c.causeValue;
  UserData record{};
  record.hInterrupt = 7;
  record.IntRegMemMappedSys = registers.base();
  InterruptUserContext context{};
  context.hInterrupt = c.sameHandle ? 7 : 8;

  EXPECT_EQ(c.routine(&record, &context), KS_OK);
  EXPECT_EQ(registers.writes, c.writes);
  EXPECT_EQ(record.count, c.count);
}

constexpr KernelRoutine kGt = &InterruptHandler::_isr_r0_GT64115Bridge;
constexpr KernelRoutine kTx = &InterruptHandler::_isr_r0_TX49Bridge;

INSTANTIATE_TEST_SUITE_P(
    Bridges, KernelRoutineCases,
    testing::Values(
        // Other cause bits stay: the write clears bit 22 alone.
        IsrCase{"Gt64115Own", kGt, 0xC18, 0x00400101, true, {{0xC18, 4, 0xFFBFFFFF}}, 1},
        IsrCase{"Gt64115OtherHandle", kGt, 0xC18, 0x00400000, false, {}, 0},
        IsrCase{"Gt64115CauseClear", kGt, 0xC18, 0xFFBFFFFF, true, {}, 0},
        IsrCase{"Tx49Own", kTx, 0xFF514, 0x00000804, true, {{0xFF514, 4, 4}}, 1},
        IsrCase{"Tx49OtherHandle", kTx, 0xFF514, 0x00000004, false, {}, 0},
        IsrCase{"Tx49StatusClear", kTx, 0xFF514, 0xFFFFFFFB, true, {}, 0}),
    [](const auto& info) { return info.param.name; });

TEST(KernelRoutine, WithoutRegisterWindowDoesNothing) {
  UserData record{};
  record.hInterrupt = 7;
  InterruptUserContext context{};
  context.hInterrupt = 7;
  for (KernelRoutine routine : {kGt, kTx}) {
    EXPECT_EQ(routine(&record, &context), KS_OK);
    EXPECT_EQ(record.count, 0u);
  }
}

// What an application's routine saw: how often it ran, with which
// argument, on which thread.
class RoutineLog {
 public:
  void Record(int argument) {
    std::lock_guard lock(mutex_);
    ++calls_;
    argument_ = argument;
    thread_ = gettid();
    called_.notify_all();
  }
  // Waits generously for the `n`-th call.
  bool WaitForCalls(int n) {
    std::unique_lock lock(mutex_);
    return called_.wait_for(lock, 10s, [&] { return calls_ >= n; });
  }
  int calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  int argument() {
    std::lock_guard lock(mutex_);
    return argument_;
  }
  pid_t thread() {
    std::lock_guard lock(mutex_);
    return thread_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable called_;
  int calls_ = 0;
  int argument_ = -1;
  pid_t thread_ = 0;
};

RoutineLog first_log;
RoutineLog second_log;
void FirstRoutine(int argument) { first_log.Record(argument); }
void SecondRoutine(int argument) { second_log.Record(argument); }

// A quiet spell in which an interrupt that should not arrive would have.
void Quiet() { std::this_thread::sleep_for(100ms); }

bool ThreadEnds(pid_t thread) {
  const std::string task = "/proc/self/task/" + std::to_string(thread);
  for (auto deadline = std::chrono::steady_clock::now() + 10s;
       std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(1ms)) {
    if (!std::filesystem::exists(task)) return true;
  }
  return false;
}

// Where a bridge reports the card's interrupt and where the library lets it
// through, as the card side sees its registers.
struct Bridge {
  const char* name;
  const char* machine;
  Card::Block block;
  uint32_t cause;
  uint32_t causeBit;
  uint32_t gate;
  uint32_t gateBit;
};

void PrintTo(const Bridge& b, std::ostream* os) { *os << b.name; }

const Bridge kGt64115 = {"Gt64115", "gt64115", Card::Block::Bridge,
                         0xC18, 0x400000, 0xC24, 0x400000};
const Bridge kTx49 = {"Tx49", "tx49", Card::Block::Tx49, 0xFF514, 4, 0xFF524, 4};

// The box of a failing kit call: the text, the kit's code and its text.
MsgRecord KitBox(const char* caption, const char* text, Error code) {
  const char* kit_text = nullptr;
  KS_getErrorString(code, &kit_text, 0);
  char line[256];
  std::snprintf(line, sizeof line, "%s.\nERROR = %08x ('%s').", text, code, kit_text);
  return {"box", caption, line};
}

// One simulated card, found and mapped, with message boxes captured.
class InterruptPath : public testing::TestWithParam<Bridge> {
 protected:
  InterruptPath() : sim_(GetParam().machine) {}
  ~InterruptPath() override { GLBCARDNR = 0; }

  Card& card_side(size_t index = 0) { return varix::sim::Machine::Process()->card(index); }
  uint32_t card_reg(uint32_t offset) { return card_side().reg(GetParam().block, offset); }
  bool gate_open() { return (card_reg(GetParam().gate) & GetParam().gateBit) != 0; }
  InterruptHandler& handler() { return *sim_.card().MyInterruptHandler; }

  MsgBoxCapture boxes_;
  SimCard sim_;
};

TEST_P(InterruptPath, CardInterruptReachesTheRoutineOnItsOwnThread) {
  EXPECT_EQ(VARIX_SetBoardIntRoutine(FirstRoutine), 0);
  EXPECT_TRUE(gate_open());

  for (int n = 1; n <= 2; ++n) {
    card_side().raise_interrupt();
    ASSERT_TRUE(first_log.WaitForCalls(n));
    EXPECT_EQ(handler().pAppPtr->count, static_cast<uint32_t>(n));
    EXPECT_EQ(card_reg(GetParam().cause) & GetParam().causeBit, 0u) << "acknowledged at the card";
  }
  EXPECT_EQ(first_log.argument(), 0);
  EXPECT_NE(first_log.thread(), gettid());
  EXPECT_EQ(boxes_.records(), std::vector<MsgRecord>{});
}

TEST_P(InterruptPath, ResetClosesTheGateAndEndsTheThread) {
  VARIX_SetBoardIntRoutine(FirstRoutine);
  card_side().raise_interrupt();
  ASSERT_TRUE(first_log.WaitForCalls(1));

  EXPECT_EQ(VARIX_ResetBoardIntRoutine(), 0);
  EXPECT_FALSE(gate_open());
  EXPECT_TRUE(ThreadEnds(first_log.thread()));
  EXPECT_EQ(handler().pAppPtr, nullptr);
  EXPECT_EQ(handler().pInterruptRoutine, nullptr);

  // The path can be built again afterwards.
  VARIX_SetBoardIntRoutine(SecondRoutine);
  card_side().raise_interrupt();
  EXPECT_TRUE(second_log.WaitForCalls(1));
  EXPECT_EQ(boxes_.records(), std::vector<MsgRecord>{});
}

TEST_P(InterruptPath, SecondRegistrationOnlyReplacesTheRoutine) {
  VARIX_SetBoardIntRoutine(FirstRoutine);
  const UserData* record = handler().pAppPtr;
  const KSHandle event = handler().hEvent;
  const KSHandle interrupt = record->hInterrupt;

  VARIX_SetBoardIntRoutine(SecondRoutine);
  EXPECT_EQ(handler().pAppPtr, record);
  EXPECT_EQ(handler().hEvent, event);
  EXPECT_EQ(handler().pAppPtr->hInterrupt, interrupt);

  card_side().raise_interrupt();
  ASSERT_TRUE(second_log.WaitForCalls(1));
  EXPECT_EQ(first_log.calls(), 0);
}

// Only zero or not matters: a disabled interrupt waits, any nonzero value
// lets it through.
TEST_P(InterruptPath, AnyNonzeroMaskEnablesAndZeroDisables) {
  VARIX_SetBoardIntRoutine(FirstRoutine);
  int calls = 0;
  for (int mask : {0x10, 1}) {
    EXPECT_EQ(VARIX_SetIntMask(0), 0);
    card_side().raise_interrupt();
    Quiet();
    EXPECT_EQ(first_log.calls(), calls) << "disabled before " << mask;
    EXPECT_EQ(VARIX_SetIntMask(mask), 0);
    EXPECT_TRUE(first_log.WaitForCalls(++calls)) << mask;
  }
  EXPECT_EQ(boxes_.records(), std::vector<MsgRecord>{});
}

// A card whose resource the kit cannot find: the failing step shows its box,
// and what was built before it is taken down again, so that a later
// registration starts afresh.
TEST_P(InterruptPath, FailingResourceStepShowsItsBoxAndLeavesNothingBehind) {
  KSPciBusData& header = sim_.card().PciBusData.ksPciBusData;
  const uint16_t subsystem = header.subSystemID;
  header.subSystemID = 0x0999;

  EXPECT_EQ(VARIX_SetBoardIntRoutine(FirstRoutine), 0);
  EXPECT_EQ(boxes_.records(),
            (std::vector<MsgRecord>{KitBox("KS_getResourceInfoEx",
                                           "Fehler (1) beim Installieren eines Interrupt-Handlers",
                                           KSERROR_DEVICE_NOT_FOUND)}));
  EXPECT_EQ(handler().isrInstalled, 0);
  EXPECT_EQ(handler().pAppPtr, nullptr);
  EXPECT_FALSE(gate_open());

  header.subSystemID = subsystem;
  VARIX_SetBoardIntRoutine(SecondRoutine);
  card_side().raise_interrupt();
  EXPECT_TRUE(second_log.WaitForCalls(1));
  EXPECT_EQ(boxes_.records().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Bridges, InterruptPath, testing::Values(kGt64115, kTx49),
                         [](const auto& info) { return info.param.name; });

// Before any registration, and without a card object at all, the exports
// do nothing and answer 0.
TEST(InterruptExports, WithoutAPathDoNothing) {
  auto all_return_zero = [] {
    return VARIX_ResetBoardIntRoutine() == 0 && VARIX_SimulateInterrupt() == 0 &&
           VARIX_SetIntMask(1) == 0 && VARIX_SetIntMask(0) == 0;
  };
  MsgBoxCapture boxes;
  EXPECT_TRUE(all_return_zero()) << "no search yet";
  EXPECT_EQ(VARIX_SetBoardIntRoutine(FirstRoutine), 0);

  SimCard sim("gt64115");
  EXPECT_TRUE(all_return_zero()) << "card without a path";
  EXPECT_EQ(sim.card().MyInterruptHandler->pAppPtr, nullptr);

  for (int number : {-1, 8, 1}) {
    GLBCARDNR = number;
    EXPECT_TRUE(all_return_zero()) << number;
    EXPECT_EQ(VARIX_SetBoardIntRoutine(FirstRoutine), 0) << number;
  }
  GLBCARDNR = 0;
  EXPECT_EQ(sim.card().MyInterruptHandler->pAppPtr, nullptr);
  EXPECT_EQ(sim.card().MyInterruptHandler->eventInstalled, 0);
  EXPECT_EQ(boxes.records(), std::vector<MsgRecord>{});
}

// Each card of a process gets a path of its own: the kit makes new objects
// for every creation, whatever their names.
TEST(InterruptExports, TwoCardsOfOneProcessKeepTheirPathsApart) {
  MsgBoxCapture boxes;
  SimCard sim("gt64115;tx49");
  ASSERT_EQ(qv_SelectPciCard(1), 0);
  VARIX_SetBoardIntRoutine(FirstRoutine);
  GLBCARDNR = 1;
  VARIX_SetBoardIntRoutine(SecondRoutine);
  GLBCARDNR = 0;

  varix::sim::Machine::Process()->card(1).raise_interrupt();
  ASSERT_TRUE(second_log.WaitForCalls(1));
  varix::sim::Machine::Process()->card(0).raise_interrupt();
  ASSERT_TRUE(first_log.WaitForCalls(1));
  EXPECT_EQ(second_log.calls(), 1);
  EXPECT_EQ(first_log.calls(), 1);
  EXPECT_EQ(boxes.records(), std::vector<MsgRecord>{});
}

// With the kit driver closed under a card, each installation step fails
// with its own box.
TEST(InterruptExports, KitFailuresShowTheirBoxes) {
  MsgBoxCapture boxes;
  SimCard sim("gt64115");
  qvKS_Close();
  EXPECT_EQ(VARIX_SetBoardIntRoutine(FirstRoutine), 0);
  EXPECT_EQ(boxes.records(),
            (std::vector<MsgRecord>{
                KitBox("createEvent", "Error when creating an event", KSERROR_NOT_OPEN),
                KitBox("KS_createSharedMem",
                       "Fehler beim Erzeugen von 'shared memory' f\xFCr 'ISR-UserData'",
                       KSERROR_NOT_OPEN)}));
  EXPECT_EQ(sim.card().MyInterruptHandler->eventInstalled, 0);
  EXPECT_EQ(sim.card().MyInterruptHandler->isrInstalled, 0);
}

// Removal reports each failing step, goes on and clears the state all the
// same; it does not wait for a thread whose event could not be closed.
TEST(InterruptExports, RemovalGoesOnWhenTheKitFails) {
  MsgBoxCapture boxes;
  SimCard sim("gt64115");
  VARIX_SetBoardIntRoutine(FirstRoutine);
  varix::sim::Machine::Process()->card(0).raise_interrupt();
  ASSERT_TRUE(first_log.WaitForCalls(1));
  qvKS_Close();
  EXPECT_EQ(VARIX_ResetBoardIntRoutine(), 0);
  EXPECT_EQ(
      boxes.records(),
      (std::vector<MsgRecord>{
          KitBox("KS_removeInterrupt", "Fehler beim Entfernen eines Interrupt-Handlers",
                 KSERROR_NOT_OPEN),
          KitBox("KS_removeCallBack", "Fehler beim Entfernen eines CallBacks", KSERROR_NOT_OPEN),
          KitBox("KS_freeSharedMem", "Fehler beim Freigeben des 'shared memory'",
                 KSERROR_NOT_OPEN),
          KitBox("KS_closeEvent", "Error when closing an event", KSERROR_NOT_OPEN)}));
  const InterruptHandler& handler = *sim.card().MyInterruptHandler;
  EXPECT_EQ(handler.isrInstalled, 0);
  EXPECT_EQ(handler.eventInstalled, 0);
  EXPECT_EQ(handler.pAppPtr, nullptr);
  EXPECT_EQ(handler.hEvent, 0u);
  EXPECT_EQ(handler.pInterruptRoutine, nullptr);
}

// The routine may take down its own path; the removal does not wait for the
// thread it runs on.
TEST(InterruptExports, RoutineMayRemoveItsOwnPath) {
  SimCard sim("gt64115");
  VARIX_SetBoardIntRoutine([](int argument) {
    VARIX_ResetBoardIntRoutine();
    first_log.Record(argument);
  });
  varix::sim::Machine::Process()->card(0).raise_interrupt();
  ASSERT_TRUE(first_log.WaitForCalls(1));
  EXPECT_TRUE(ThreadEnds(first_log.thread()));
  EXPECT_EQ(sim.card().MyInterruptHandler->pAppPtr, nullptr);
}

// Closing the card while the routine runs returns without waiting for it,
// and the thread, once the routine comes back, no longer touches the
// deleted handler.
TEST(InterruptExports, CardClosedWhileTheRoutineRuns) {
  static std::binary_semaphore entered{0};
  static std::binary_semaphore proceed{0};
  SimCard sim("tx49");
  VARIX_SetBoardIntRoutine([](int argument) {
    first_log.Record(argument);
    entered.release();
    proceed.acquire();
  });
  varix::sim::Machine::Process()->card(0).raise_interrupt();
  entered.acquire();

  qv_CloseMiniPortDriver(-1);
  proceed.release();
  EXPECT_TRUE(ThreadEnds(first_log.thread()));
}

TEST(InterruptExports, TwoProcessesNameTheirObjectsApart) {
  int pipe_ends[2];
  ASSERT_EQ(pipe(pipe_ends), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const InterruptObjectNames names = interruptObjectNames();
    const bool sent = write(pipe_ends[1], &names, sizeof names) == sizeof names;
    _exit(sent ? 0 : 1);
  }
  InterruptObjectNames theirs{};
  EXPECT_EQ(read(pipe_ends[0], &theirs, sizeof theirs), static_cast<ssize_t>(sizeof theirs));
  int status = 0;
  waitpid(child, &status, 0);
  close(pipe_ends[0]);
  close(pipe_ends[1]);

  const InterruptObjectNames ours = interruptObjectNames();
  EXPECT_EQ(std::string(ours.sharedMem), "VARIXSharedMem" + std::to_string(getpid()));
  EXPECT_EQ(std::string(ours.event), "VARIXEvent" + std::to_string(getpid()));
  EXPECT_EQ(std::string(theirs.sharedMem), "VARIXSharedMem" + std::to_string(child));
  EXPECT_EQ(std::string(theirs.event), "VARIXEvent" + std::to_string(child));
}

}  // namespace

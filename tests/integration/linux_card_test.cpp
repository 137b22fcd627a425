// The library on the kit's hardware backend, against a sysfs tree that the
// test builds with one GT-64115 card and one TX49 card: the search, the
// windows on the BAR files, and with the test playing each card's software
// through its own mapping of the card's RAM file, a start-up, axis
// commands, a console exchange, an image load and the interrupt path.
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "boot_images.h"
#include "card/quorio.h"
#include "card_player.h"
#include "fake_pci_tree.h"
#include "hw/registers.h"
#include "platform/mmio.h"
#include "test_env.h"
#include "varix/boot.h"
#include "varix/varix.h"

namespace {

using varix::test::BootImage;
using varix::test::CardPlayer;
using varix::test::FakePciTree;
using varix::test::FakeUioNode;
using varix::test::LinkStream;
using varix::test::MsgBoxCapture;
using varix::test::MsgRecord;
using varix::test::ReadFile;
using Bridge = FakePciTree::Bridge;

constexpr uint32_t kM = 1024 * 1024;

int32_t Word(const int32_t& word) { return std::atomic_ref(const_cast<int32_t&>(word)).load(); }
void SetWord(int32_t& word, int32_t value) { std::atomic_ref(word).store(value); }
uint32_t Register(char* block, uint32_t offset) {
  return std::atomic_ref(*reinterpret_cast<uint32_t*>(block + offset)).load();
}
void SetRegister(char* block, uint32_t offset, uint32_t value) {
  std::atomic_ref(*reinterpret_cast<uint32_t*>(block + offset)).store(value);
}

TOSI Tosi(const char* revision) {
  TOSI tosi;
  std::memset(&tosi, 0, sizeof tosi);
  std::strncpy(tosi.revision, revision, sizeof tosi.revision - 1);
  tosi.SysFile_Loaded = 1;
  return tosi;
}

// The card's timer, which a file cannot run: a model on the timer word of
// the library's mapping of the register window, counting at the card's
// clock as the library expects it to.
class CardTimer final : public varix::mmio::Device {
 public:
  CardTimer(bool down, uint32_t mask, double hz) : down_(down), mask_(mask), hz_(hz) {}
  uint32_t read(uint64_t, unsigned) override {
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start_;
    const auto ticks = static_cast<uint64_t>(elapsed.count() * hz_);
    return static_cast<uint32_t>(down_ ? mask_ - ticks : ticks) & mask_;
  }
  void write(uint64_t, unsigned, uint32_t) override {}

 private:
  const bool down_;
  const uint32_t mask_;
  const double hz_;
  const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

// One card of the tree with the test's view of it.
struct Card {
  int number;
  std::string name;
  char* ram;
  char* registers;
  uint32_t ram_size;
  MXIDEV* mailbox;
  const char* revision;
};

class LinuxCard : public ::testing::Test {
 protected:
  LinuxCard() {
    const std::string gt = tree_.AddCard(Bridge::Gt64115, 1, 4, 0xE0000000, 0xE000);
    const std::string tx = tree_.AddCard(Bridge::Tx49, 2, 0, 0xF0000000, 0xE100);
    // The TX49's register 0x40, which the library clears through the
    // configuration ports.
    std::fstream config(tree_.DeviceFile(tx, "config"),
                        std::ios::in | std::ios::out | std::ios::binary);
    config.seekp(0x40);
    config.write("\xFF\xFF\xFF\xFF", 4);
    config.close();
    tree_.AddDevice(3, 0, {}, {});  // a device of no card: the search passes it by

    char* gt_ram = tree_.Map(gt, 0);
    char* tx_ram = tree_.Map(tx, 2);
    cards_ = {
        Card{0, gt, gt_ram, tree_.Map(gt, 4), 4 * kM,
             reinterpret_cast<MXIDEV*>(gt_ram + gt64115::kMailboxOffset), "OS QUOR-110 V2.53"},
        Card{1, tx, tx_ram, tree_.Map(tx, 4), 16 * kM,
             reinterpret_cast<MXIDEV*>(tx_ram + tx49::kMailboxOffsetBank2), "OS QUOR-120 V2.53"}};
  }
  ~LinuxCard() override {
    for (void* timer : timer_words_) varix::mmio::unmap_window(timer);
    QuorClose();
  }

  // Starts card `card` up with the test playing its system and its timer.
  void StartUp(const Card& card, CardPlayer& player) {
    PlayTimer(card);
    if (card.number != 0) {
      ASSERT_EQ(CardSelect(card.number), card.number);
    }
    const TOSI running = Tosi(card.revision);
    player.Script(GETTOSI, LinkStream::Reply().Block(&running, sizeof running, 4));
    TOSI tosi;
    ASSERT_EQ(quorinit(&tosi), 0);
    EXPECT_STREQ(tosi.revision, card.revision);
  }

  // The library's search and mapping, which the start-up repeats without
  // searching or mapping anew, then the model on the timer word.
  void PlayTimer(const Card& card) {
    int ids[] = {static_cast<int>(VARIX_PCI_ID_GT64115), static_cast<int>(VARIX_PCI_ID_TX49)};
    int found = 0;
    ASSERT_EQ(qv_FindPciCards(ids, 2, &found), 0);
    ASSERT_EQ(qv_SelectPciCard(card.number), 0);
    const bool gt = card.number == 0;
    auto* registers = static_cast<char*>(
        CardObject(card.number)->K5Devices.pApp[gt ? int{GT64115NdxINTREGMEM} : int{TX49Ndx1M}]);
    void* word = registers + (gt ? gt64115::kTimer : tx49::kTimer);
    varix::mmio::map_window(word, 4, &timers_[card.number], 0);
    timer_words_.push_back(word);
  }

  FakePciTree tree_;
  std::vector<Card> cards_;
  CardTimer timers_[2] = {{true, gt64115::kTimerMask, gt64115::kDefaultClock},
                          {false, tx49::kTimerMask, tx49::kDefaultClock}};
  std::vector<void*> timer_words_;
};

TEST_F(LinuxCard, FindsBothCardsPrintsTheirBusDataAndMapsTheirWindows) {
  int ids[] = {static_cast<int>(VARIX_PCI_ID_GT64115), static_cast<int>(VARIX_PCI_ID_TX49)};
  int found = 0;
  ASSERT_EQ(qv_FindPciCards(ids, 2, &found), 0);
  EXPECT_EQ(found, 2);
  std::vector<char> text(4096);
  qv_GetBusDataSelectedCardText(0, text.data());
  EXPECT_TRUE(std::string(text.data())
                  .starts_with("PCI BUS DATA: bus = 1 / device = 4 / function = 0\n  vendorID = "
                               "0x11ab\n  deviceID = 0x4611\n"))
      << text.data();
  qv_GetBusDataSelectedCardText(1, text.data());
  EXPECT_TRUE(std::string(text.data())
                  .starts_with("PCI BUS DATA: bus = 2 / device = 0 / function = 0\n  vendorID = "
                               "0x102f\n  deviceID = 0x180\n"))
      << text.data();

  for (const Card& card : cards_) {
    SCOPED_TRACE(card.name);
    ASSERT_EQ(qv_SelectPciCard(card.number), 0);
    // RAM is the file: what one side writes the other reads.
    auto* window = static_cast<char*>(CardObject(card.number)->K5Devices.pApp[0]);
    std::memcpy(card.ram + 0x100, "from the card", 14);
    EXPECT_STREQ(window + 0x100, "from the card");
  }
  // The bridges were programmed through their register files and the
  // configuration ports.
  EXPECT_EQ(Register(cards_[0].registers, gt64115::kAfterMap0), 1u);
  EXPECT_EQ(Register(cards_[0].registers, gt64115::kAfterMap5), 0x1F000000u);
  EXPECT_EQ(tree_.Header(cards_[1].name).pDeviceSpecific[0], 0);
}

TEST_F(LinuxCard, StartsUpTakesCommandsTalksOnTheConsoleAndLoadsAnImage) {
  CardPlayer gt_player(cards_[0].mailbox);
  CardPlayer tx_player(cards_[1].mailbox);
  CardPlayer* players[] = {&gt_player, &tx_player};
  for (const Card& card : cards_) {
    SCOPED_TRACE(card.name);
    CardPlayer& player = *players[card.number];
    StartUp(card, player);

    TSRP t;
    std::memset(&t, 0, sizeof t);
    t.an = 2;
    t.jac = 1.5;
    wrjac(&t);
    player.Script(RDJAC, LinkStream::Reply().Double(-77.125));
    rdjac(&t);
    const double jac = t.jac;  // the record is packed
    EXPECT_EQ(jac, -77.125);
    const auto requests = player.Requests();
    ASSERT_GE(requests.size(), 2u);
    const auto& write = requests[requests.size() - 2];
    EXPECT_EQ(write.opcode, WRJAC);
    EXPECT_EQ(write.Head(16), LinkStream::Request().Long(2).Double(1.5).bytes());
    EXPECT_EQ(requests.back().opcode, RDJAC);

    // The console: the host's text lands in the card's ring, the card's
    // text comes back.
    const std::string typed = "g 80000400\r";
    qvMXI_MonitorWriteData(card.number, typed.data(), static_cast<int>(typed.size()));
    EXPECT_EQ(Word(card.mailbox->PTxCntr), static_cast<int32_t>(typed.size()));
    EXPECT_EQ(std::string(card.mailbox->PData, typed.size()), typed);
    std::memcpy(card.mailbox->LData, "PMON> ", 6);
    SetWord(card.mailbox->LTxCntr, 6);
    std::vector<char> read(VARIX_MONITOR_READ_SIZE);
    ASSERT_EQ(qvMXI_MonitorReadData(card.number, read.data()), 6);
    EXPECT_EQ(std::string(read.data(), 6), "PMON> ");

    // The image's segments land in the RAM file.
    std::string path = BootImage("boot_os.elf");
    std::string program = "PCIBOOT";
    char* argv[] = {program.data(), path.data(), nullptr};
    std::vector<char> messages(VARIX_MSGBUFFER_SIZE);
    ASSERT_EQ(qv_ElfFileLoad(card.number, 2, argv, messages.data()), BOOT_OK) << messages.data();
    const std::string image = ReadFile(path);
    for (const auto& ph : varix::test::ProgramHeaders(image)) {
      EXPECT_EQ(std::string(card.ram + (ph.p_vaddr & 0x1FFFFFFF), ph.p_filesz),
                image.substr(ph.p_offset, ph.p_filesz));
    }
  }
}

// The application's routine as it last ran: on which scheduling, how often.
std::atomic<int> routine_calls{0};
std::atomic<int> routine_policy{-1};
std::atomic<int> routine_priority{-1};

void Routine(int) {
  sched_param param{};
  int policy = -1;
  pthread_getschedparam(pthread_self(), &policy, &param);
  routine_policy = policy;
  routine_priority = param.sched_priority;
  ++routine_calls;
}

bool WaitForCalls(int calls) {
  for (int i = 0; i < 5000 && routine_calls.load() < calls; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return routine_calls.load() >= calls;
}

// Whether a thread of this process may take SCHED_FIFO 30.
bool MayTakeRealTime() {
  bool may = false;
  std::thread probe([&] {
    sched_param param{};
    param.sched_priority = 30;
    may = pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0;
  });
  probe.join();
  return may;
}

// Takes this process's right to real-time scheduling away for a scope:
// CAP_SYS_NICE from the effective set (so root loses it too) and the soft
// RLIMIT_RTPRIO to 0.
class WithoutRealTimeRight {
 public:
  WithoutRealTimeRight() {
    getrlimit(RLIMIT_RTPRIO, &limit_);
    rlimit none = limit_;
    none.rlim_cur = 0;
    setrlimit(RLIMIT_RTPRIO, &none);
    header_.version = _LINUX_CAPABILITY_VERSION_3;
    syscall(SYS_capget, &header_, caps_);
    __user_cap_data_struct dropped[2] = {caps_[0], caps_[1]};
    dropped[CAP_SYS_NICE / 32].effective &= ~(1u << (CAP_SYS_NICE % 32));
    syscall(SYS_capset, &header_, dropped);
  }
  ~WithoutRealTimeRight() {
    syscall(SYS_capset, &header_, caps_);
    setrlimit(RLIMIT_RTPRIO, &limit_);
  }

 private:
  rlimit limit_{};
  __user_cap_header_struct header_{};
  __user_cap_data_struct caps_[2]{};
};

class LinuxCardInterrupt : public LinuxCard {
 protected:
  LinuxCardInterrupt() : node_(tree_.BindUio(cards_[0].name, 0)) { routine_calls = 0; }

  // The card raises its interrupt: its cause bit, then the kernel's count.
  void Raise(uint32_t count) {
    SetRegister(cards_[0].registers, gt64115::kInterruptCause, gt64115::kCardInterrupt);
    node_.Interrupt(count);
  }

  FakeUioNode& node_;
};

// An interrupt written to the node runs the library's acknowledgement and
// the application's routine; the line is let through again; removal
// closes the node, its thread joined, with no interrupt pending.
TEST_F(LinuxCardInterrupt, ReachesTheApplicationsRoutineOnARealTimeThread) {
  const bool real_time = MayTakeRealTime();
  CardPlayer player(cards_[0].mailbox);
  StartUp(cards_[0], player);
  const MsgBoxCapture boxes;
  ASSERT_EQ(VARIX_SetBoardIntRoutine(Routine), 0);
  uint32_t word = 0;
  ASSERT_TRUE(node_.Written(&word));  // armed
  EXPECT_EQ(Register(cards_[0].registers, gt64115::kInterruptMask) & gt64115::kCardInterrupt,
            gt64115::kCardInterrupt);

  Raise(1);
  ASSERT_TRUE(WaitForCalls(1));
  EXPECT_EQ(Register(cards_[0].registers, gt64115::kInterruptCause), gt64115::kClearCardInterrupt);
  ASSERT_TRUE(node_.Written(&word));
  EXPECT_EQ(word, 1u);
  if (real_time) {
    EXPECT_EQ(routine_policy.load(), SCHED_FIFO);
    EXPECT_EQ(routine_priority.load(), 30);
    EXPECT_TRUE(boxes.records().empty());
  }

  // The cause bit clear: another device's interrupt on the line.
  node_.Interrupt(2);
  ASSERT_TRUE(node_.Written(&word));
  EXPECT_EQ(routine_calls.load(), 1);

  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(VARIX_ResetBoardIntRoutine(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_TRUE(node_.Closed());
  EXPECT_EQ(Register(cards_[0].registers, gt64115::kInterruptMask) & gt64115::kCardInterrupt, 0u);
}

TEST_F(LinuxCardInterrupt, WithoutTheRealTimeRightTheFailureIsReportedOnceAndAllWorks) {
  const WithoutRealTimeRight without;
  ASSERT_FALSE(MayTakeRealTime());
  CardPlayer player(cards_[0].mailbox);
  StartUp(cards_[0], player);
  const MsgBoxCapture boxes;
  testing::internal::CaptureStderr();
  ASSERT_EQ(VARIX_SetBoardIntRoutine(Routine), 0);
  Raise(1);
  ASSERT_TRUE(WaitForCalls(1));
  uint32_t word = 0;
  ASSERT_TRUE(node_.Written(&word));
  Raise(2);
  ASSERT_TRUE(WaitForCalls(2));
  EXPECT_NE(routine_policy.load(), SCHED_FIFO);
  const std::string notes = testing::internal::GetCapturedStderr();
  EXPECT_NE(notes.find("RLIMIT_RTPRIO of at least 30"), std::string::npos) << notes;

  std::vector<MsgRecord> priority;
  for (const MsgRecord& record : boxes.records())
    if (record.caption == "KS_setThreadPrio") priority.push_back(record);
  ASSERT_EQ(priority.size(), 1u);
  EXPECT_EQ(priority[0].text,
            "Error when setting thread priority.\nERROR = 0000000d ('The host does not give this "
            "process the right to it').");
  ASSERT_EQ(VARIX_ResetBoardIntRoutine(), 0);
}

// A card that is not bound for interrupts: one clear report, and commands
// go on working without the interrupt.
TEST_F(LinuxCard, WithoutABindingTheInterruptIsRefusedAndCommandsWork) {
  CardPlayer player(cards_[0].mailbox);
  StartUp(cards_[0], player);
  const MsgBoxCapture boxes;
  testing::internal::CaptureStderr();
  ASSERT_EQ(VARIX_SetBoardIntRoutine(Routine), 0);
  const std::string notes = testing::internal::GetCapturedStderr();
  EXPECT_NE(notes.find(cards_[0].name + " is not bound for interrupts: bind it to the driver "
                                        "uio_pci_generic"),
            std::string::npos)
      << notes;
  bool reported = false;
  for (const MsgRecord& record : boxes.records()) {
    reported = reported || (record.caption == "KS_createDeviceInterrupt" &&
                            record.text.find("not bound to uio_pci_generic") != std::string::npos);
  }
  EXPECT_TRUE(reported);
  const size_t seen = player.Requests().size();
  Dummy();
  ASSERT_TRUE(player.WaitForRequests(seen + 1));
  EXPECT_EQ(player.Requests().back().opcode, DUMMY);
  ASSERT_EQ(VARIX_ResetBoardIntRoutine(), 0);
}

}  // namespace

// The simulated card's boot monitor as the host meets it through the
// console rings: its prompt and answers, the start commands of each board,
// the symbol command, the counter rules, and the processor resets that
// bring it back.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "hw/registers.h"
#include "platform/mmio.h"
#include "sim/firmware/console.h"
#include "sim/firmware/monitor.h"
#include "sim_card.h"
#include "varix/varix.h"

namespace {

using varix::test::SimCard;
namespace fw = varix::sim::firmware;

int32_t Word(int32_t& word) { return std::atomic_ref<int32_t>(word).load(); }
void SetWord(int32_t& word, int32_t value) { std::atomic_ref<int32_t>(word).store(value); }

// The host's side of the console, as the library's console writer and
// reader work: counters and rings only under TermIOSema with TSEMU_PA,
// text appended at PTxCntr, the doorbell rung with 0x800 after it.
class HostConsole {
 public:
  explicit HostConsole(SimCard& sim) : card_(sim.card()) {}

  void Write(const std::string& text) {
    MXIDEV* mailbox = Mailbox();
    ASSERT_TRUE(card_.SetTermIOSema(TSEMU_PA, 0));
    const int32_t sent = Word(mailbox->PTxCntr);
    ASSERT_LT(sent + static_cast<int32_t>(text.size()), 10239);
    std::memcpy(mailbox->PData + sent, text.data(), text.size());
    SetWord(mailbox->PTxCntr, sent + static_cast<int32_t>(text.size()));
    card_.ResetTermIOSema();
    mmio_write32(card_.irflag1, kDoorbellConsole);
  }

  // Everything the card wrote since the last read.
  std::string Read() {
    MXIDEV* mailbox = Mailbox();
    if (!card_.SetTermIOSema(TSEMU_PA, 0)) return {};
    const int32_t put = Word(mailbox->LTxCntr);
    const int32_t read = Word(mailbox->PRxCntr);
    std::string text;
    if (put > 0 && put < 10240 && read >= 0 && read < put) {
      text.assign(mailbox->LData + read, static_cast<size_t>(put - read));
      SetWord(mailbox->PRxCntr, put);
    }
    card_.ResetTermIOSema();
    return text;
  }

  // Reads until the card's text so far ends with `end` (or a generous bound
  // passes); returns all of it.
  std::string ReadUntil(const std::string& end) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!text_.ends_with(end) && std::chrono::steady_clock::now() < deadline) {
      text_ += Read();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return std::exchange(text_, {});
  }

  MXIDEV* Mailbox() {
    MXIDEV* mailbox = nullptr;
    card_.GetpMxiDev(&mailbox);
    return mailbox;
  }

 private:
  PciCard& card_;
  std::string text_;
};

const std::string kPrompt(fw::kMonitorPrompt);
const std::string kGreeting = std::string(fw::kMonitorBanner) + kPrompt;

// A word of code at the start of the load area, as an image would leave it.
void PlaceCode(SimCard& sim, uint32_t offset = 0x200000) {
  const uint32_t instruction = 0x3C1D8040;  // lui sp, 0x8040
  std::memcpy(sim.window() + offset, &instruction, sizeof instruction);
}

bool Running(SimCard& sim) { return qvMXI_CheckOrvexRunning(sim.number(), 0.1) == 1; }

// A card whose monitor has greeted, with code in its load area.
struct AtPrompt {
  explicit AtPrompt(const std::string& machine) : sim(machine), console(sim) {
    console.ReadUntil(kGreeting);
    PlaceCode(sim);
  }
  SimCard sim;
  HostConsole console;
};

TEST(FirmwareMonitor, GreetsAndTakesNoCommand) {
  SimCard sim("gt64115,os=monitor");
  HostConsole console(sim);
  EXPECT_EQ(console.ReadUntil(kGreeting), kGreeting);
  EXPECT_FALSE(Running(sim));
}

struct StartCase {
  std::string machine;
  std::string command;
  std::string started;  // the monitor's last line
};

class FirmwareMonitorStart : public ::testing::TestWithParam<StartCase> {};

TEST_P(FirmwareMonitorStart, StartsTheSystemAtTheEntryAddress) {
  AtPrompt card(GetParam().machine);
  card.console.Write(GetParam().command);
  const std::string text = card.console.ReadUntil(GetParam().started);
  EXPECT_TRUE(text.ends_with("\r\n" + GetParam().started)) << text;
  EXPECT_TRUE(Running(card.sim));
  TOSI tosi{};
  qvMXI_RstMxiPtrs(card.sim.number());
  EXPECT_EQ(qvMXI_OpCodeToLinkW(card.sim.number(), GETTOSI), 0);
  qvMXI_ReadLink(card.sim.number(), reinterpret_cast<char*>(&tosi), sizeof tosi, 4);
  EXPECT_EQ(tosi.SysFile_Loaded, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Boards, FirmwareMonitorStart,
    ::testing::Values(
        StartCase{"gt64115,os=monitor", "g -e 80200000\r", "starting at 80200000\r\n"},
        StartCase{"tx49,os=monitor", "g 80200000\r", "starting at 80200000\r\n"},
        StartCase{"tx49,os=monitor,bank=0", "g a0200000\r", "starting at a0200000\r\n"},
        StartCase{"gt64115,os=monitor", "sym start 80200000\rg -e start\r",
                  "starting at 80200000\r\n"}));

// Lines the monitor does not take: an error line and the prompt again; the
// system stays down.
struct RefusalCase {
  std::string machine;
  std::string line;
  std::string answer;
};

class FirmwareMonitorRefusal : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(FirmwareMonitorRefusal, AnswersWithAnErrorLine) {
  AtPrompt card(GetParam().machine);
  card.console.Write(GetParam().line + "\r");
  EXPECT_EQ(card.console.ReadUntil(kPrompt),
            GetParam().line + "\r\n" + GetParam().answer + kPrompt);
  EXPECT_FALSE(Running(card.sim));
}

INSTANTIATE_TEST_SUITE_P(
    Lines, FirmwareMonitorRefusal,
    ::testing::Values(
        RefusalCase{"gt64115,os=monitor", "g -e 80300000", "g: no code at 80300000\r\n"},
        RefusalCase{"gt64115,os=monitor", "g 80200000", "usage: g -e ADDRESS\r\n"},
        RefusalCase{"tx49,os=monitor", "g -e 80200000", "usage: g ADDRESS\r\n"},
        RefusalCase{"gt64115,os=monitor", "g -e 00200000",
                    "g: 200000 is not an unmapped address (80000000 to bfffffff)\r\n"},
        RefusalCase{"gt64115,os=monitor", "g -e c0200000",
                    "g: c0200000 is not an unmapped address (80000000 to bfffffff)\r\n"},
        RefusalCase{"gt64115,os=monitor", "g -e 80200002", "g: 80200002 is not word-aligned\r\n"},
        RefusalCase{"gt64115,os=monitor", "g -e 80400000", "g: no RAM at 80400000\r\n"},
        RefusalCase{"gt64115,os=monitor", "g -e start",
                    "g: 'start' is neither an address nor a symbol\r\n"},
        RefusalCase{"gt64115,os=monitor", "sym start", "usage: sym NAME VALUE\r\n"},
        RefusalCase{"gt64115,os=monitor", "sym start 1234567890", "usage: sym NAME VALUE\r\n"},
        RefusalCase{"gt64115,os=monitor", "boot", "unknown command: boot\r\n"},
        RefusalCase{"gt64115,os=monitor", "", ""},
        RefusalCase{"gt64115,os=monitor", std::string(300, 'x'), "line too long\r\n"}));

TEST(FirmwareMonitor, NotesASymbolWithoutAnAnswer) {
  AtPrompt card("gt64115,os=monitor");
  char line[64];
  std::snprintf(line, sizeof line, "sym %s %8lx\r", "_ftext", 0x1234ul);
  card.console.Write(line);
  EXPECT_EQ(card.console.ReadUntil(kPrompt), "sym _ftext     1234\r\n" + kPrompt);
}

// The card takes all host text, so PData starts over; and once the host has
// read all of LData, the card's next text starts at its beginning again.
TEST(FirmwareMonitor, SetsTheCountersBackOnceTheirReaderTookEverything) {
  SimCard sim("gt64115,os=monitor");
  HostConsole console(sim);
  MXIDEV* mailbox = console.Mailbox();
  auto all_back = [&] {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
      if (Word(mailbox->PTxCntr) == 0 && Word(mailbox->LRxCntr) == 0 &&
          Word(mailbox->LTxCntr) == 0 && Word(mailbox->PRxCntr) == 0)
        return true;
      std::this_thread::yield();
    }
    return false;
  };
  console.ReadUntil(kGreeting);
  EXPECT_TRUE(all_back());
  console.Write("\r");
  EXPECT_EQ(console.ReadUntil(kPrompt), "\r\n" + kPrompt);
  EXPECT_EQ(std::string(mailbox->LData, 2 + kPrompt.size()), "\r\n" + kPrompt);
  EXPECT_TRUE(all_back());
}

// The host takes the console semaphore by a write and a read-back, so it
// may write TSEMU_PA over a word that the card has just taken. A card that
// finds so before it commits changes nothing and leaves the word to the
// host. To make the host's write land while the card reads PData, the
// host's text lies at the start of a page that faults once; the fault
// handler plays the host.
namespace takeover {
MXIDEV* mailbox;
char* guarded;
size_t page;

void PlayTheHost(int, siginfo_t* info, void*) {
  char* at = static_cast<char*>(info->si_addr);
  if (at < guarded || at >= guarded + page) {
    signal(SIGSEGV, SIG_DFL);  // some other fault: let it end the test
    return;
  }
  std::atomic_ref<int32_t>(mailbox->TermIOSema).store(TSEMU_PA);
  mprotect(guarded, page, PROT_READ | PROT_WRITE);
}
}  // namespace takeover

TEST(FirmwareConsole, ChangesNothingWhenTheHostTookTheWordMeanwhile) {
  constexpr int32_t kTaken = 4;  // where the host's new text starts in PData
  constexpr size_t kBeforeText = offsetof(MXIDEV, PData) + kTaken;
  static_assert(kBeforeText % alignof(MXIDEV) == 0);
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  const size_t text_page = (kBeforeText + page - 1) / page * page;
  const size_t size = text_page + sizeof(MXIDEV) + page;
  void* region = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(region, MAP_FAILED);
  auto* mailbox = reinterpret_cast<MXIDEV*>(static_cast<char*>(region) + text_page - kBeforeText);
  std::memcpy(mailbox->PData + kTaken, "hello", 5);
  SetWord(mailbox->LRxCntr, kTaken);
  SetWord(mailbox->PTxCntr, kTaken + 5);

  takeover::mailbox = mailbox;
  takeover::guarded = static_cast<char*>(region) + text_page;
  takeover::page = page;
  struct sigaction host {}, previous {};
  host.sa_sigaction = takeover::PlayTheHost;
  host.sa_flags = SA_SIGINFO;
  ASSERT_EQ(sigaction(SIGSEGV, &host, &previous), 0);
  ASSERT_EQ(mprotect(takeover::guarded, page, PROT_NONE), 0);

  fw::CardConsole console(mailbox);
  std::string input;
  std::string output = "card text";
  EXPECT_FALSE(console.Exchange(&input, &output));
  EXPECT_EQ(Word(mailbox->TermIOSema), TSEMU_PA);
  EXPECT_EQ(input, "");
  EXPECT_EQ(output, "card text");
  EXPECT_EQ(Word(mailbox->LRxCntr), kTaken);
  EXPECT_EQ(Word(mailbox->PTxCntr), kTaken + 5);
  EXPECT_EQ(Word(mailbox->LTxCntr), 0);

  // Once the host lets go, the exchange goes through.
  SetWord(mailbox->TermIOSema, TSEMU_FREE);
  EXPECT_TRUE(console.Exchange(&input, &output));
  EXPECT_EQ(input, "hello");
  EXPECT_EQ(output, "");
  EXPECT_EQ(Word(mailbox->LTxCntr), 9);
  EXPECT_EQ(std::string(mailbox->LData, 9), "card text");
  EXPECT_EQ(Word(mailbox->PTxCntr), 0);
  EXPECT_EQ(Word(mailbox->TermIOSema), TSEMU_FREE);

  sigaction(SIGSEGV, &previous, nullptr);
  munmap(region, size);
}

// A processor reset, however the host makes it, ends the system: the
// monitor greets again (on TX49 cards where the reset's bank value puts the
// mailbox) and the probe finds nothing running.
struct ResetCase {
  std::string machine;
  void (*reset)(int card);
  uint32_t mailbox;
};

class FirmwareReset : public ::testing::TestWithParam<ResetCase> {};

TEST_P(FirmwareReset, BringsTheMonitorBack) {
  SimCard sim(GetParam().machine);
  ASSERT_TRUE(Running(sim));
  GetParam().reset(sim.number());
  HostConsole console(sim);
  EXPECT_EQ(reinterpret_cast<char*>(console.Mailbox()), sim.window() + GetParam().mailbox);
  EXPECT_EQ(console.ReadUntil(kGreeting), kGreeting);
  EXPECT_FALSE(Running(sim));
}

INSTANTIATE_TEST_SUITE_P(
    Resets, FirmwareReset,
    ::testing::Values(ResetCase{"gt64115", qv_LocalCpuSoftReset, 0x20000},
                      ResetCase{"gt64115", qv_LocalCpuWarmReset, 0x20000},
                      ResetCase{"tx49", qv_LocalCpuSoftReset, 0xC0000},
                      ResetCase{"tx49,bank=0", [](int card) { qv_LocalCpuSoftReset2(card, 2); },
                                0}));

// The boot sequence as the host runs it: stop, reset, start at the entry,
// then probe until the system has answered three times.
TEST(FirmwareReset, AfterStopAndResetTheMonitorBootsTheSystemAgain) {
  SimCard sim("gt64115");
  qvMXI_OpCodeToLinkMTX(sim.number(), STOPORVEX);
  qv_LocalCpuSoftReset(sim.number());
  HostConsole console(sim);
  console.ReadUntil(kGreeting);
  PlaceCode(sim);
  console.Write("g -e 80200000\r");
  console.ReadUntil("starting at 80200000\r\n");
  int answers = 0;
  for (int probe = 0; probe < 100 && answers < 3; ++probe) answers += Running(sim) ? 1 : 0;
  EXPECT_EQ(answers, 3);
}

// A reset ends a hang as it ends any system: the monitor greets and the
// system it starts answers. Only a card made to hang always stays silent.
TEST(FirmwareReset, EndsAHangUnlessTheCardHangsAlways) {
  SimCard hung("gt64115,os=hung");
  EXPECT_FALSE(Running(hung));
  qv_LocalCpuSoftReset(hung.number());
  HostConsole console(hung);
  EXPECT_EQ(console.ReadUntil(kGreeting), kGreeting);
  PlaceCode(hung);
  console.Write("g -e 80200000\r");
  console.ReadUntil("starting at 80200000\r\n");
  EXPECT_TRUE(Running(hung));
}

TEST(FirmwareReset, LeavesACardThatHangsAlwaysHung) {
  SimCard sim("gt64115,os=hung-always");
  qv_LocalCpuSoftReset(sim.number());
  HostConsole console(sim);
  console.Write("\r");
  EXPECT_FALSE(Running(sim));
  EXPECT_EQ(Word(sim.mailbox()->PTxCntr), 1);
  EXPECT_EQ(Word(sim.mailbox()->LTxCntr), 0);
}

}  // namespace

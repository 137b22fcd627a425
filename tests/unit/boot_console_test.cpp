// The host side of the monitor console on a card whose own software serves
// no console: the test sets the counters as the card would and looks at
// the rings, the semaphore and the doorbell afterwards.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "card/quorio.h"
#include "hw/registers.h"
#include "firmware/boot.h"
#include "sim_card.h"
#include "varix/boot.h"
#include "varix/varix.h"

namespace {

using varix::test::SimCard;

// Goes through std::atomic_ref because the mailbox words are shared with the card's side; that is
// also why the parameter is a non-const reference even for a read.
int32_t Word(int32_t& word) { return std::atomic_ref<int32_t>(word).load(); }
void SetWord(int32_t& word, int32_t value) { std::atomic_ref<int32_t>(word).store(value); }

class Console : public ::testing::Test {
 protected:
  Console() : sim_("gt64115,os=hung"), mailbox_(sim_.mailbox()) {
    // With both rings zeroed, a test can show that nothing was written by comparing a stretch of
    // PData with NUL bytes.
    std::memset(mailbox_->LData, 0, sizeof mailbox_->LData);
    std::memset(mailbox_->PData, 0, sizeof mailbox_->PData);
    // A period of 251 does not line up with power-of-two offsets, so text copied from a wrong
    // place differs: LData[40] holds 40, and LData[256] holds 5, not 0.
    for (int i = 0; i < MXI_CONSOLE_SIZE; ++i) mailbox_->LData[i] = static_cast<char>(i % 251);
    // Clears whatever opening the card left here, so that a bit seen later comes from the test's
    // own calls.
    sim_.card().irflag1_ = 0;
  }

  void Write(const std::string& text) {
    qvMXI_MonitorWriteData(sim_.number(), text.data(), static_cast<int>(text.size()));
  }
  // Builds the string from a length, not up to a terminator, so NUL bytes in the ring take part in
  // the comparison.
  std::string PData(size_t from, size_t count) const {
    return std::string(mailbox_->PData + from, count);
  }

  // Must stay declared before mailbox_, whose initialiser asks the opened card for its mailbox.
  SimCard sim_;
  MXIDEV* mailbox_;
};

// 238 characters from 10000 end at 10238, the last end position these tests see accepted; the next
// test adds one character and is refused.
TEST_F(Console, AppendsTextAtTheHostCounterAndRings) {
  SetWord(mailbox_->PTxCntr, 10000);
  Write(std::string(238, 'a'));
  EXPECT_EQ(Word(mailbox_->PTxCntr), 10238);
  EXPECT_EQ(PData(10000, 238), std::string(238, 'a'));
  EXPECT_EQ(sim_.card().irflag1_, kDoorbellConsole);
  EXPECT_EQ(Word(mailbox_->TermIOSema), TSEMU_FREE);
}

// 10000 + 239 = 10239 is one too far, and the text is dropped whole: the counter stays and not
// even a first part reaches the ring.
TEST_F(Console, DropsTextThatDoesNotFitWholeAndStillRings) {
  SetWord(mailbox_->PTxCntr, 10000);
  Write(std::string(239, 'a'));
  EXPECT_EQ(Word(mailbox_->PTxCntr), 10000);
  EXPECT_EQ(PData(10000, 240), std::string(240, '\0'));
  EXPECT_EQ(sim_.card().irflag1_, kDoorbellConsole);
}

// A counter the host never wrote is not a place to write at.
TEST_F(Console, DropsTextAtACounterOutsideTheRing) {
  SetWord(mailbox_->PTxCntr, -5);
  Write("g 80000400\r");
  EXPECT_EQ(Word(mailbox_->PTxCntr), -5);
  EXPECT_EQ(PData(0, 16), std::string(16, '\0'));
}

// Here the doorbell stays silent, unlike for text that is dropped for lack of room: a null
// pointer, a length of 0 or less and an unknown card end the call before it rings.
TEST_F(Console, WritesNothingWithoutTextAndDoesNotRing) {
  qvMXI_MonitorWriteData(sim_.number(), nullptr, 5);
  qvMXI_MonitorWriteData(sim_.number(), "abc", 0);
  qvMXI_MonitorWriteData(sim_.number(), "abc", -1);
  qvMXI_MonitorWriteData(7, "abc", 3);  // no card object
  EXPECT_EQ(Word(mailbox_->PTxCntr), 0);
  EXPECT_EQ(sim_.card().irflag1_, 0u);
}

// The new text lies between the host's read counter and the card's put counter, 100 - 40 = 60
// bytes from LData[40]. The read moves PRxCntr up to 100, so the second call finds the counters
// equal and returns 0.
TEST_F(Console, ReadsTheCardsNewTextOnce) {
  SetWord(mailbox_->LTxCntr, 100);
  SetWord(mailbox_->PRxCntr, 40);
  std::vector<char> buffer(VARIX_MONITOR_READ_SIZE, '#');
  ASSERT_EQ(qvMXI_MonitorReadData(sim_.number(), buffer.data()), 60);
  EXPECT_EQ(std::string(buffer.data(), 60), std::string(mailbox_->LData + 40, 60));
  EXPECT_EQ(buffer[60], '#');  // not terminated
  EXPECT_EQ(Word(mailbox_->PRxCntr), 100);
  EXPECT_EQ(qvMXI_MonitorReadData(sim_.number(), buffer.data()), 0);
  EXPECT_EQ(Word(mailbox_->TermIOSema), TSEMU_FREE);
}

// 10239 is the highest put counter that still yields text; the next test shows 10240 giving none.
TEST_F(Console, ReadsTheWholeRingAtMost) {
  SetWord(mailbox_->LTxCntr, 10239);
  std::vector<char> buffer(VARIX_MONITOR_READ_SIZE);
  EXPECT_EQ(qvMXI_MonitorReadData(sim_.number(), buffer.data()), VARIX_MONITOR_READ_SIZE);
  EXPECT_EQ(std::memcmp(buffer.data(), mailbox_->LData, buffer.size()), 0);
}

TEST_F(Console, CountersOutsideTheirRangesGiveNothing) {
  const struct {
    // In order: an empty ring, nothing new, a read counter ahead of the put counter, a put counter
    // just past the range, a negative one on either side, and a huge put counter. The read counter
    // must stay as it was, so a bad pair is not repaired.
    int32_t put, read;
  } cases[] = {{0, 0}, {100, 100}, {50, 60}, {10240, 0}, {-1, 0}, {100, -1}, {0x7FFFFFFF, 5}};
  char buffer[VARIX_MONITOR_READ_SIZE];
  for (const auto& c : cases) {
    SetWord(mailbox_->LTxCntr, c.put);
    SetWord(mailbox_->PRxCntr, c.read);
    EXPECT_EQ(qvMXI_MonitorReadData(sim_.number(), buffer), 0) << c.put << " " << c.read;
    EXPECT_EQ(Word(mailbox_->PRxCntr), c.read);
  }
  EXPECT_EQ(qvMXI_MonitorReadData(sim_.number(), nullptr), 0);
  EXPECT_EQ(qvMXI_MonitorReadData(7, buffer), 0);
}

// A card that keeps the semaphore keeps its rings and its word: the host
// gives up after its bound and frees nothing.
TEST_F(Console, LeavesRingsAndWordOfACardThatKeepsTheSemaphore) {
  SetWord(mailbox_->TermIOSema, TSEMU_LH);
  SetWord(mailbox_->LTxCntr, 100);
  Write("text");
  char buffer[VARIX_MONITOR_READ_SIZE];
  EXPECT_EQ(qvMXI_MonitorReadData(sim_.number(), buffer), 0);
  EXPECT_EQ(Word(mailbox_->PTxCntr), 0);
  EXPECT_EQ(Word(mailbox_->PRxCntr), 0);
  EXPECT_EQ(Word(mailbox_->TermIOSema), TSEMU_LH);
  // The doorbell rings even though the text was never written, just as it does for text that does
  // not fit.
  EXPECT_EQ(sim_.card().irflag1_, kDoorbellConsole);
}

TEST_F(Console, NamesASymbolToTheMonitor) {
  char name[] = "InitTXDeviceParameters";
  EXPECT_EQ(SendNewSymToMonitor(sim_.number(), name, 0x80000400), 1);
  const std::string sent = "sym InitTXDeviceParameters 80000400\r";
  // The fixed part takes 14 characters: "sym " is 4, the space after the name 1, the address 8 and
  // the carriage return 1. With the 22 of this name the line is 36 long.
  EXPECT_EQ(sent.size(), std::strlen(name) + 14);
  EXPECT_EQ(Word(mailbox_->PTxCntr), static_cast<int32_t>(sent.size()));
  // The extra byte shows that the carriage return is the last thing written.
  EXPECT_EQ(PData(0, sent.size() + 1), sent + '\0');

  char small[] = "a";
  EXPECT_EQ(SendNewSymToMonitor(sim_.number(), small, 0x1234), 1);
  // The second line follows the first in the ring. Its address is padded with spaces to 8 places,
  // giving 4 + 1 + 1 + 8 + 1 = 15 characters.
  EXPECT_EQ(PData(sent.size(), 15), "sym a     1234\r");
}

// The limit is on the whole line: 241 + 14 = 255 characters are sent, while 242 + 14 = 256 are
// refused with 0 and leave the counter alone.
TEST_F(Console, DoesNotCutAnOverlongSymbolName) {
  std::string longest(241, 's');
  std::string too_long(242, 's');
  EXPECT_EQ(SendNewSymToMonitor(sim_.number(), too_long.data(), 1), 0);
  EXPECT_EQ(SendNewSymToMonitor(sim_.number(), nullptr, 1), 0);
  EXPECT_EQ(Word(mailbox_->PTxCntr), 0);
  EXPECT_EQ(SendNewSymToMonitor(sim_.number(), longest.data(), 1), 1);
  EXPECT_EQ(Word(mailbox_->PTxCntr), 241 + 14);
}

// Another holder of the card's mutex keeps the console read and the boot
// sequence away from the mailbox until their waits give up.
TEST_F(Console, AMutexHeldElsewhereKeepsReadAndBootOffTheMailbox) {
  // The process id keeps test processes running side by side from sharing one named mutex.
  const std::string name = "VarixBootTest" + std::to_string(getpid());
  varix::os::NamedMutex* mutex = varix::os::NamedMutex::Create(name.c_str());
  ASSERT_NE(mutex, nullptr);
  std::atomic<bool> held{false};
  std::atomic<bool> done{false};
  // The mutex is taken and released on this one thread, which keeps it until done is set.
  std::thread holder([&] {
    ASSERT_TRUE(varix::os::Owns(mutex->WaitFor(1000)));
    held = true;
    while (!done) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    mutex->Release();
  });
  while (!held) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Installed only once the holder owns the mutex, so neither call below can get it first.
  SetCardMutex(sim_.number(), mutex);

  SetWord(mailbox_->LTxCntr, 100);
  // Starts from 0 so that a stop command posted by the boot would show in the check below.
  SetWord(mailbox_->TxSection.command, 0);
  // Both wait for the mutex at once.
  int booted = 0;
  // On a thread of its own the boot's wait overlaps the read's, so the test lasts about as long as
  // the longer wait, not the sum.
  std::thread boot([&] {
    char file[] = "unused.elf";
    booted = qvMXI_BootFile(sim_.number(), file, nullptr);
  });
  char buffer[VARIX_MONITOR_READ_SIZE];
  EXPECT_EQ(qvMXI_MonitorReadData(sim_.number(), buffer), 0);
  // booted is a plain int written by that thread; only after the join may it be read.
  boot.join();
  EXPECT_EQ(Word(mailbox_->PRxCntr), 0);
  EXPECT_EQ(booted, -4);
  EXPECT_EQ(Word(mailbox_->TxSection.command), 0);  // no stop posted
  EXPECT_EQ(Word(mailbox_->PTxCntr), 0);

  // The card lets go of the mutex before its name is removed, and done must be set before the
  // join, or the holder would never finish.
  SetCardMutex(sim_.number(), nullptr);
  done = true;
  holder.join();
  varix::os::NamedMutex::Remove(name.c_str());
}

}  // namespace

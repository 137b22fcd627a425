#include "sim/firmware/console.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

namespace varix::sim::firmware {

namespace {

// The host reads card text only while LTxCntr lies between 1 and 10239.
constexpr int32_t kLastCount = MXI_CONSOLE_SIZE - 1;
constexpr auto kTakeBound = std::chrono::milliseconds(2);
constexpr auto kSettle = std::chrono::microseconds(2);

std::atomic_ref<int32_t> Word(int32_t& word) { return std::atomic_ref<int32_t>(word); }
int32_t Get(int32_t& word) { return Word(word).load(std::memory_order_acquire); }
void Set(int32_t& word, int32_t value) { Word(word).store(value, std::memory_order_release); }

}  // namespace

bool CardConsole::Exchange(std::string* input, std::string* output) {
  if (!Take()) return false;
  TakeInput(input);
  PutOutput(output);
  Release();
  return true;
}

// The host takes the word by a plain write and a read-back, so a
// compare-and-swap alone does not exclude it: a host that saw the word free
// just before the swap writes TSEMU_PA over it. The card therefore looks
// again after a moment and holds the word only if it still reads TSEMU_LH;
// otherwise the host holds it and the card leaves it alone.
bool CardConsole::Take() {
  auto sema = Word(mailbox_->TermIOSema);
  const auto deadline = std::chrono::steady_clock::now() + kTakeBound;
  do {
    int32_t expected = TSEMU_FREE;
    if (sema.compare_exchange_strong(expected, TSEMU_LH, std::memory_order_acq_rel)) {
      std::this_thread::sleep_for(kSettle);
      if (sema.load(std::memory_order_acquire) == TSEMU_LH) return true;
    }
    std::this_thread::yield();
  } while (std::chrono::steady_clock::now() < deadline);
  return false;
}

void CardConsole::Release() { Set(mailbox_->TermIOSema, TSEMU_FREE); }

void CardConsole::TakeInput(std::string* input) {
  const int32_t sent = Get(mailbox_->PTxCntr);
  const int32_t taken = Get(mailbox_->LRxCntr);
  // Counters outside their ring (RAM never written, or written by someone
  // else) carry no text; the ring starts over.
  if (sent >= 0 && sent <= MXI_CONSOLE_SIZE && taken >= 0 && taken <= sent) {
    input->append(mailbox_->PData + taken, static_cast<size_t>(sent - taken));
  }
  if (sent != 0 || taken != 0) {
    Set(mailbox_->LRxCntr, 0);
    Set(mailbox_->PTxCntr, 0);
  }
}

void CardConsole::PutOutput(std::string* output) {
  int32_t put = Get(mailbox_->LTxCntr);
  const int32_t read = Get(mailbox_->PRxCntr);
  const bool consistent = put >= 0 && put <= kLastCount && read >= 0 && read <= put;
  if (!consistent || (put != 0 && read == put)) {
    put = 0;
    Set(mailbox_->PRxCntr, 0);
    Set(mailbox_->LTxCntr, 0);
  }
  const size_t count = std::min(output->size(), static_cast<size_t>(kLastCount - put));
  if (count == 0) return;
  std::memcpy(mailbox_->LData + put, output->data(), count);
  Set(mailbox_->LTxCntr, put + static_cast<int32_t>(count));
  output->erase(0, count);
}

}  // namespace varix::sim::firmware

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

// The host takes the semaphore by a plain write and a read-back, so a host
// that saw the word free just before the card took it may write TSEMU_PA
// over it at any moment, and from then on it holds the rings. The card
// therefore first works out its exchange without touching what the host
// reads, then commits its counter updates only if the word still reads
// TSEMU_LH; otherwise it leaves word, counters and both texts alone and
// tries again later. What remains is a host whose write lands between that
// last look and the few stores of the commit.
bool CardConsole::Exchange(std::string* input, std::string* output) {
  if (!Take()) return false;
  const Plan plan = Prepare(*output);
  if (!Held()) return false;
  Commit(plan, input, output);
  Release();
  return true;
}

// A compare-and-swap alone does not exclude the host (see Exchange): the
// card looks again after a moment, before it reads anything.
bool CardConsole::Take() {
  auto sema = Word(mailbox_->TermIOSema);
  const auto deadline = std::chrono::steady_clock::now() + kTakeBound;
  do {
    int32_t expected = TSEMU_FREE;
    if (sema.compare_exchange_strong(expected, TSEMU_LH, std::memory_order_acq_rel)) {
      std::this_thread::sleep_for(kSettle);
      if (Held()) return true;
    }
    std::this_thread::yield();
  } while (std::chrono::steady_clock::now() < deadline);
  return false;
}

bool CardConsole::Held() { return Get(mailbox_->TermIOSema) == TSEMU_LH; }

// Only a word the card still holds is freed: a host that wrote TSEMU_PA over
// it keeps it.
void CardConsole::Release() {
  int32_t expected = TSEMU_LH;
  Word(mailbox_->TermIOSema)
      .compare_exchange_strong(expected, TSEMU_FREE, std::memory_order_acq_rel);
}

// Reads both rings and places the card's text in LData past LTxCntr, where
// the host does not read until the commit moves the counter.
CardConsole::Plan CardConsole::Prepare(const std::string& output) {
  Plan plan;
  const int32_t sent = Get(mailbox_->PTxCntr);
  const int32_t taken = Get(mailbox_->LRxCntr);
  // Counters outside their ring (RAM never written, or written by someone
  // else) carry no text; the ring starts over.
  if (sent >= 0 && sent <= MXI_CONSOLE_SIZE && taken >= 0 && taken <= sent)
    plan.input.assign(mailbox_->PData + taken, static_cast<size_t>(sent - taken));
  plan.clear_input = sent != 0 || taken != 0;

  const int32_t put = Get(mailbox_->LTxCntr);
  const int32_t read = Get(mailbox_->PRxCntr);
  const bool consistent = put >= 0 && put <= kLastCount && read >= 0 && read <= put;
  plan.restart_output = !consistent || (put != 0 && read == put);
  const int32_t at = plan.restart_output ? 0 : put;
  plan.moved = std::min(output.size(), static_cast<size_t>(kLastCount - at));
  std::memcpy(mailbox_->LData + at, output.data(), plan.moved);
  plan.put = at + static_cast<int32_t>(plan.moved);
  return plan;
}

void CardConsole::Commit(const Plan& plan, std::string* input, std::string* output) {
  input->append(plan.input);
  if (plan.clear_input) {
    Set(mailbox_->LRxCntr, 0);
    Set(mailbox_->PTxCntr, 0);
  }
  if (plan.restart_output) Set(mailbox_->PRxCntr, 0);
  if (plan.restart_output || plan.moved != 0) Set(mailbox_->LTxCntr, plan.put);
  output->erase(0, plan.moved);
}

}  // namespace varix::sim::firmware

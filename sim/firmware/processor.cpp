#include "sim/firmware/processor.h"

#include <sys/prctl.h>

#include <algorithm>

#include "hw/registers.h"
#include "sim/futex.h"

namespace varix::sim::firmware {

namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;

// A command should be answered within microseconds while commands come
// one after another, and within some 200 microseconds however long the card
// was idle: a card spins for a while after each command; then a GT-64115
// card, which no doorbell wakes, looks every 50 microseconds, and once idle
// for long every 100 microseconds. Its naps stay that short for good: a
// longer one would be the answer time of a sporadic command.
constexpr auto kSpinAfterCommand = microseconds(2000);
constexpr auto kShortNap = microseconds(50);
constexpr auto kBusyPeriod = milliseconds(100);
constexpr auto kLongNap = microseconds(100);
// A monitor that polls its console, or waits to pass text on.
constexpr auto kConsolePoll = milliseconds(1);
// Sleeps that a doorbell, a reset or a stop end; bounded, since a stop
// that comes just before the sleep begins does not end it.
constexpr auto kWaitForEvent = milliseconds(100);

}  // namespace

Processor::Processor(Card& card)
    : card_(card),
      params_(card.params()),
      tx49_(params_.bridge == Bridge::Tx49),
      resets_seen_(card.resets()) {
  const std::optional<uint32_t> mailbox = MailboxOffset(params_.bridge, card_.latched_bank());
  if (mailbox) mailbox_ = reinterpret_cast<MXIDEV*>(card_.ram() + *mailbox);
  switch (params_.os) {
    case OsMode::Running:
      StartSystem(params_.sysfile != 0);
      break;
    case OsMode::Hung:
    case OsMode::HungAlways:
      // The system fills its tables, then stops answering.
      if (mailbox_ != nullptr) Orvex(params_, card_.ram(), mailbox_, params_.sysfile != 0);
      state_ = State::Hung;
      break;
    case OsMode::Monitor:
      Restart();
      break;
  }
}

Processor::~Processor() { Stop(); }

void Processor::Start() {
  thread_ = std::thread([this] { Run(); });
}

void Processor::Stop() {
  if (!thread_.joinable()) return;
  stop_.store(true, std::memory_order_release);
  FutexWakeAll(&card_.state().events);
  thread_.join();
}

// A processor reset: the boot monitor runs, with the mailbox where the
// bank register latched now puts it.
void Processor::Restart() {
  os_.reset();
  monitor_.reset();
  state_ = State::Monitor;
  const std::optional<uint32_t> mailbox = MailboxOffset(params_.bridge, card_.latched_bank());
  mailbox_ = mailbox ? reinterpret_cast<MXIDEV*>(card_.ram() + *mailbox) : nullptr;
  if (mailbox_ == nullptr) return;
  monitor_.emplace(params_.bridge, mailbox_, card_.ram(), card_.ram_size());
  monitor_->Serve();
}

void Processor::StartSystem(bool system_file_loaded) {
  monitor_.reset();
  state_ = State::Running;
  if (mailbox_ != nullptr) os_.emplace(params_, card_.ram(), mailbox_, system_file_loaded);
  next_interrupt_ = Clock::now() + milliseconds(params_.irq_period_ms);
}

void Processor::Run() {
  // Short sleeps should be short: no timer slack for this thread.
  prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
  while (!stop_.load(std::memory_order_acquire)) {
    const uint32_t seen = card_.events();
    if (const uint32_t resets = card_.resets();
        resets != resets_seen_ && params_.os != OsMode::HungAlways) {
      resets_seen_ = resets;
      Restart();
    }
    const Clock::time_point now = Clock::now();
    if (Step(now)) {
      last_command_ = now;
      continue;
    }
    const Clock::duration idle = IdleTime(now);
    if (idle == Clock::duration::zero()) {
      // A spinning card gives way to whatever else is ready on its
      // processor: the host thread that just woke it may well be there.
      std::this_thread::yield();
    } else {
      Sleep(seen, idle);
    }
  }
}

bool Processor::Step(Clock::time_point now) {
  switch (state_) {
    case State::Monitor:
      ServeMonitor();
      return false;
    case State::Running:
      RaiseInterrupts(now);
      return ServeSystem();
    case State::Stopped:
    case State::Hung:
      return false;
  }
  return false;
}

void Processor::ServeMonitor() {
  if (!monitor_) return;
  const bool rung = tx49_ && (card_.take_doorbell_bits() & kDoorbellConsole) != 0;
  // TX49 monitors read host text when the host rings; GT-64115 monitors look.
  if (tx49_ && !rung && !monitor_->has_output()) return;
  if (monitor_->Serve()) StartSystem(false);
}

bool Processor::ServeSystem() {
  if (!os_) return false;
  if (tx49_ && (card_.take_doorbell_bits() & kDoorbellCommand) == 0) return false;
  const Orvex::Taken taken = os_->Take();
  if (!taken.taken) return false;
  // A late answer holds the command with it: the result still comes first.
  if (taken.result && !Pause(milliseconds(params_.answer_delay_ms))) return true;
  os_->Finish(taken.result);
  if (os_->stopped()) state_ = State::Stopped;
  return true;
}

// With irq=MS the running system raises the card's interrupt every MS
// milliseconds, so that the host's interrupt path can be driven.
void Processor::RaiseInterrupts(Clock::time_point now) {
  if (params_.irq_period_ms == 0 || now < next_interrupt_) return;
  card_.raise_interrupt();
  next_interrupt_ = std::max(next_interrupt_ + milliseconds(params_.irq_period_ms), now);
}

Processor::Clock::duration Processor::IdleTime(Clock::time_point now) const {
  Clock::duration idle = kWaitForEvent;
  switch (state_) {
    case State::Monitor:
      if (!tx49_ || (monitor_ && monitor_->has_output())) idle = kConsolePoll;
      break;
    case State::Running:
      // Both spin for a while after a command (a TX49 card on its doorbell
      // bits); then a GT-64115 card naps and looks, a TX49 card sleeps
      // until the doorbell rings.
      if (os_) {
        const Clock::duration since = now - last_command_;
        if (since < kSpinAfterCommand) {
          idle = Clock::duration::zero();
        } else if (!tx49_) {
          idle = since < kBusyPeriod ? Clock::duration(kShortNap) : Clock::duration(kLongNap);
        }
      }
      if (params_.irq_period_ms != 0)
        idle = std::min(idle, std::max(next_interrupt_ - now, Clock::duration::zero()));
      break;
    case State::Stopped:
    case State::Hung:
      break;
  }
  return idle;
}

// Doorbells and resets move the card's event count, and Stop wakes its
// waiters, so waiting on that word ends the sleep for any of them.
void Processor::Sleep(uint32_t seen, Clock::duration time) {
  if (stop_.load(std::memory_order_acquire)) return;
  FutexWait(&card_.state().events, seen, time);
}

bool Processor::Pause(milliseconds delay) {
  const Clock::time_point deadline = Clock::now() + delay;
  for (Clock::time_point now = Clock::now(); now < deadline; now = Clock::now()) {
    if (stop_.load(std::memory_order_acquire)) return false;
    Sleep(card_.events(), deadline - now);
  }
  return !stop_.load(std::memory_order_acquire);
}

}  // namespace varix::sim::firmware

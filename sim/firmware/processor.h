// One card's processor with its software, on a thread of its own. It is in
// one of four states:
//
//   monitor   the boot monitor serves the console: after power-on with
//             os=monitor and after every processor reset
//   running   the operating system takes commands: from power-on with
//             os=running, or started by the monitor
//   stopped   the operating system took STOPORVEX; only a reset leads on
//   hung      the system that ran at power-on filled its tables, then
//             nothing: with os=hung until a reset brings up the monitor,
//             with os=hung-always whatever the host does (a card that
//             tests play by hand)
//
// The mailbox lies where the bridge and, on TX49 cards, the bank register
// latched by the last reset put it; a card without one serves nobody.
// GT-64115 cards have no doorbell, so the operating system looks for
// commands by itself: it spins for a moment after each command and then
// sleeps in short steps (50 and, when idle for long, 100 microseconds). TX49 cards take
// commands and console text when the host rings the doorbell (1 for a
// command, 0x800 for console text); after a command the system spins on
// the doorbell for a moment, then sleeps until it rings.
#pragma once

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

#include "sim/card.h"
#include "sim/firmware/monitor.h"
#include "sim/firmware/orvex.h"

namespace varix::sim::firmware {

class Processor {
 public:
  // Powers the processor on: what the software does at once (the tables of
  // an operating system, the monitor's first prompt) is done on return.
  explicit Processor(Card& card);
  ~Processor();
  Processor(const Processor&) = delete;
  Processor& operator=(const Processor&) = delete;

  void Start();
  void Stop();

 private:
  using Clock = std::chrono::steady_clock;
  enum class State { Monitor, Running, Stopped, Hung };

  void Run();
  void Restart();
  void StartSystem(bool system_file_loaded);
  // One look at the card; true when a command was taken.
  bool Step(Clock::time_point now);
  void ServeMonitor();
  bool ServeSystem();
  void RaiseInterrupts(Clock::time_point now);
  // How long to sleep before the next look (0: spin).
  Clock::duration IdleTime(Clock::time_point now) const;
  // Sleeps until the time has passed, the host rang or reset the card, or
  // the processor is stopped; `seen` is the card's event count looked at
  // before the last look at the card.
  void Sleep(uint32_t seen, Clock::duration time);
  // Waits out an answer delay; false when the processor was stopped.
  bool Pause(std::chrono::milliseconds delay);

  Card& card_;
  const CardParams& params_;
  const bool tx49_;
  State state_ = State::Monitor;
  MXIDEV* mailbox_ = nullptr;
  std::optional<BootMonitor> monitor_;
  std::optional<Orvex> os_;
  uint32_t resets_seen_;
  Clock::time_point last_command_;
  Clock::time_point next_interrupt_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace varix::sim::firmware

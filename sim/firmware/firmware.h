// The software of a simulated machine's cards: one processor thread per
// card, running its boot monitor or operating system. It runs in exactly
// one process: the one that owns a private machine, or the daemon that
// shares a named one; processes that attach run none.
#pragma once

#include <memory>
#include <vector>

#include "sim/machine.h"

namespace varix::sim::firmware {

class Processor;

class Firmware {
 public:
  // Powers on every card's processor (what it does at once is done on
  // return) and starts their threads.
  explicit Firmware(Machine& machine);
  // Stops the threads; the card state stays as they left it.
  ~Firmware();
  Firmware(const Firmware&) = delete;
  Firmware& operator=(const Firmware&) = delete;

 private:
  std::vector<std::unique_ptr<Processor>> processors_;
};

// Starts the firmware of the process's own machine; it is stopped when the
// process exits.
void StartProcessFirmware(Machine& machine);

}  // namespace varix::sim::firmware

#include "sim/firmware/firmware.h"

#include <unistd.h>

#include "sim/firmware/processor.h"

namespace varix::sim::firmware {

Firmware::Firmware(Machine& machine) {
  for (size_t i = 0; i < machine.card_count(); ++i) {
    processors_.push_back(std::make_unique<Processor>(machine.card(i)));
  }
  for (auto& processor : processors_) processor->Start();
}

Firmware::~Firmware() {
  for (auto& processor : processors_) processor->Stop();
}

namespace {

// Destroyed at exit, which stops the threads; the machine itself is never
// destroyed, so they never run on unmapped state. A child forked from the
// process has none of the threads and leaves them alone.
struct ProcessFirmware {
  std::unique_ptr<Firmware> firmware;
  pid_t owner = 0;
  ~ProcessFirmware() {
    if (getpid() != owner) static_cast<void>(firmware.release());
  }
};

}  // namespace

void StartProcessFirmware(Machine& machine) {
  static ProcessFirmware process;
  if (process.firmware != nullptr) return;
  process.owner = getpid();
  process.firmware = std::make_unique<Firmware>(machine);
}

}  // namespace varix::sim::firmware

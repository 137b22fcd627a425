#include "sim/firmware/firmware.h"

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

void StartProcessFirmware(Machine& machine) {
  // Destroyed at exit, which stops the threads; the machine itself is
  // never destroyed, so they never run on unmapped state.
  static std::unique_ptr<Firmware> firmware;
  if (firmware == nullptr) firmware = std::make_unique<Firmware>(machine);
}

}  // namespace varix::sim::firmware

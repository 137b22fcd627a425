// The kit's backends. The KS_ operations keep what is the same on every
// platform (handles, events, callbacks, threads, shared memory, the
// dispatch of device interrupts, the enabled port ranges) and forward what
// touches devices to the backend chosen when the driver is first opened.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "platform/kit/kit.h"

namespace varix::kit {

// A device's interrupt line as the dispatch thread watches it.
class InterruptSource {
 public:
  virtual ~InterruptSource() = default;
  virtual uint32_t irq() const = 0;
  // Whether the line is asserted, and a count that moves whenever what
  // drives the line changes.
  virtual bool asserted(uint32_t* changes) const = 0;
  // A word that moves on every change of the line and every kick; wait()
  // sleeps while it still holds `generation`.
  virtual uint32_t generation() const = 0;
  virtual void wait(uint32_t generation) const = 0;
  virtual void kick() = 0;
  // The callback has served an assertion of the line: a host that masks the
  // line while an interrupt is served lets it through again.
  virtual void served() {}
};

struct PciIdentity {
  uint16_t vendor;
  uint16_t device;
  uint16_t subsystem;
  uint16_t subsystem_vendor;
};

class Backend {
 public:
  virtual ~Backend() = default;

  virtual uint32_t version() const = 0;
  // Who meets on this backend's cards, for the names of what they share (the
  // card mutexes): "" for every process of the user (the hardware); a name
  // for the processes attached to one named machine; nothing for a machine
  // that only this process and its forked children reach.
  virtual std::optional<std::string> machine_name() const { return ""; }

  virtual Error get_bus_data(uint32_t bus, uint32_t device, uint32_t function,
                             KSPciBusData* data) = 0;
  virtual Error set_bus_data(uint32_t bus, uint32_t device, uint32_t function,
                             const KSPciBusData& data) = 0;
  // The first device with these ids, recorded in `info`.
  virtual Error find_device(const PciIdentity& id, KSResourceInfoEx* info) = 0;
  virtual Error open_interrupt(const KSResourceInfoEx& info,
                               std::unique_ptr<InterruptSource>* source) = 0;

  // Ports [base, base + bytes) become usable; accesses come only to them.
  virtual Error enable_ports(uint32_t base, uint32_t bytes) = 0;
  virtual uint32_t port_read(uint32_t port, unsigned width) = 0;
  virtual void port_write(uint32_t port, unsigned width, uint32_t value) = 0;

  // The kernel-level address of a mapping equals its user address.
  virtual Error map(uint64_t physical, uint32_t size, void** user) = 0;
  virtual Error unmap(void* user) = 0;
  virtual Error alloc(uint32_t size, uint32_t flags, void** user, uint32_t* physical) = 0;
  virtual Error free(void* user) = 0;
  virtual Error copy_from_physical(uint32_t physical, void* destination, uint32_t count) = 0;
  // KS_readMem: memory of this process at `source`.
  virtual Error read_memory(void* destination, const void* source, uint32_t size) {
    std::memcpy(destination, source, size);
    return KS_OK;
  }
};

// The simulated machine's backend; null with a message when the machine
// cannot be built (VARIX_SIM malformed, a machine to attach missing).
std::unique_ptr<Backend> CreateSimBackend(std::string* error);

// The hardware backend: the PCI devices under $VARIX_SYSFS (default /sys),
// their UIO nodes under $VARIX_DEV (default /dev).
std::unique_ptr<Backend> CreateLinuxBackend(std::string* error);

// What the host refused and what would grant it, on standard error once per
// process for each text: a kit code carries no file name or right.
void Note(const std::string& text);

// The backend while the driver is open, else null.
Backend* OpenBackend();

// The machine_name() of the backend that the driver opens, chosen now if no
// open has chosen it yet; nothing when it cannot be chosen (the open then
// reports why).
std::optional<std::string> MachineName();

}  // namespace varix::kit

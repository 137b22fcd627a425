// PCI devices as Linux shows them under sysfs: each function is a
// directory bus/pci/devices/DDDD:BB:DD.F with its configuration space in
// `config`, the ranges of its base address registers in `resource` and
// each register's range as a file `resourceN` that maps (memory) or reads
// and writes (I/O ports) like the range itself.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/kit/kit.h"

namespace varix::kit {

// One base address register's range as the kernel placed it.
struct BarRange {
  uint64_t start = 0;
  uint64_t end = 0;  // last byte; 0 with start 0 when the register is unused
  bool memory = false;
  bool io = false;

  bool holds(uint64_t first, uint64_t bytes) const {
    return (memory || io) && bytes != 0 && first >= start && first <= end &&
           bytes - 1 <= end - first;
  }
};

class SysfsPci {
 public:
  explicit SysfsPci(std::string sysfs) : devices_(std::move(sysfs) + "/bus/pci/devices") {}

  // "0000:BB:DD.F" of domain 0.
  static std::string Name(uint32_t bus, uint32_t device, uint32_t function);
  std::string Path(const std::string& name, const std::string& file) const {
    return devices_ + "/" + name + "/" + file;
  }

  // Every function on the bus, in the order of their names.
  std::vector<std::string> Devices() const;

  // The whole 256-byte header; a device that is not there is
  // KSERROR_DEVICE_NOT_FOUND after one failing open.
  Error ReadHeader(const std::string& name, KSPciBusData* header) const;
  Error WriteHeader(const std::string& name, const KSPciBusData& header) const;
  // One access of `width` bytes at `offset` of the configuration space.
  Error ReadConfig(const std::string& name, uint32_t offset, unsigned width, uint32_t* value) const;
  Error WriteConfig(const std::string& name, uint32_t offset, unsigned width, uint32_t value) const;

  // The six base address registers' ranges; all unused when the file
  // cannot be read.
  std::array<BarRange, 6> Bars(const std::string& name) const;

  // Opens `file` of the device for reading and writing; the file and the
  // right it needs are noted when that fails.
  Error OpenReadWrite(const std::string& name, const std::string& file, int* fd) const;

 private:
  std::string devices_;
};

// The kit's code for a failed open or access of `path` (an errno value),
// with a note of what the host refused and what would grant it.
Error HostRefused(int error, const std::string& path, const std::string& needs);

}  // namespace varix::kit

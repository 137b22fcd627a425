// The kit's backend on Linux hardware, without a driver of its own: sysfs
// gives each PCI device's configuration space and base address registers
// as files, the generic UIO driver its interrupt, huge pages the physical
// buffer. Physical memory is reached only inside a device's memory BAR,
// never through /dev/mem, and ports only inside its I/O BAR, never with
// ioperm.
//
// Bus addresses, as the library reads them from the base address
// registers, are taken as the host's physical addresses, which sysfs's
// `resource` gives: they are the same on the PCs these cards sit in.
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "platform/kit/backend.h"
#include "platform/kit/physical_buffers.h"
#include "platform/kit/sysfs_pci.h"
#include "platform/kit/uio_interrupt.h"

namespace varix::kit {

namespace {

constexpr uint32_t kLinuxKitVersion = 0x00010000;  // 1.0
constexpr uint64_t kPage = 4096;
constexpr uint32_t kResourceMagic = 0x5846534C;  // "LSFX"

// The configuration mechanism's ports: the address word, then the data.
constexpr uint32_t kConfigAddress = 0xCF8;
constexpr uint32_t kConfigData = 0xCFC;
constexpr uint32_t kConfigPortsEnd = 0xD00;
constexpr uint32_t kConfigEnable = 0x80000000;

// What KS_getResourceInfoEx records: the device's sysfs name.
struct LinuxResource {
  uint32_t magic;
  char name[32];
};
static_assert(sizeof(LinuxResource) <= sizeof(KSResourceInfoEx));

std::string Hex(uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
  return text;
}

std::string Root(const char* variable, const char* fallback) {
  const char* value = std::getenv(variable);
  return value != nullptr && *value != '\0' ? value : fallback;
}

constexpr bool IsConfigPort(uint32_t port) {
  return port >= kConfigAddress && port < kConfigPortsEnd;
}

uint32_t AllOnes(unsigned width) { return width == 4 ? 0xFFFFFFFFu : (1u << (8 * width)) - 1; }

class LinuxBackend final : public Backend {
 public:
  LinuxBackend(std::string sysfs, std::string dev) : pci_(std::move(sysfs)), dev_(std::move(dev)) {}

  ~LinuxBackend() override {
    for (const auto& [user, mapping] : mappings_) ::munmap(mapping.base, mapping.length);
    for (const PortRange& range : ports_) ::close(range.fd);
  }

  uint32_t version() const override { return kLinuxKitVersion; }

  Error get_bus_data(uint32_t bus, uint32_t device, uint32_t function,
                     KSPciBusData* data) override {
    return pci_.ReadHeader(SysfsPci::Name(bus, device, function), data);
  }

  Error set_bus_data(uint32_t bus, uint32_t device, uint32_t function,
                     const KSPciBusData& data) override {
    return pci_.WriteHeader(SysfsPci::Name(bus, device, function), data);
  }

  // The ids lie in the first 64 bytes, which every user may read.
  Error find_device(const PciIdentity& id, KSResourceInfoEx* info) override {
    const uint32_t ids = uint32_t{id.device} << 16 | id.vendor;
    const uint32_t subsystem = uint32_t{id.subsystem} << 16 | id.subsystem_vendor;
    for (const std::string& name : pci_.Devices()) {
      uint32_t read_ids = 0, read_subsystem = 0;
      if (pci_.ReadConfig(name, 0x00, 4, &read_ids) != KS_OK || read_ids != ids) continue;
      if (pci_.ReadConfig(name, 0x2C, 4, &read_subsystem) != KS_OK || read_subsystem != subsystem)
        continue;
      LinuxResource resource{kResourceMagic, {}};
      if (name.size() >= sizeof resource.name) continue;
      std::memcpy(resource.name, name.c_str(), name.size() + 1);
      std::memset(info, 0, sizeof *info);
      std::memcpy(info->opaque, &resource, sizeof resource);
      return KS_OK;
    }
    return KSERROR_DEVICE_NOT_FOUND;
  }

  Error open_interrupt(const KSResourceInfoEx& info,
                       std::unique_ptr<InterruptSource>* source) override {
    LinuxResource resource{};
    std::memcpy(&resource, info.opaque, sizeof resource);
    if (resource.magic != kResourceMagic ||
        std::memchr(resource.name, '\0', sizeof resource.name) == nullptr) {
      return KSERROR_BAD_PARAMETER;
    }
    return OpenUioInterrupt(pci_, dev_, resource.name, source);
  }

  // The configuration ports are served from `config`; any other range must
  // lie inside one device's I/O BAR, whose resourceN file reads and writes
  // the ports.
  Error enable_ports(uint32_t base, uint32_t bytes) override {
    if (IsConfigPort(base) && kConfigPortsEnd - base >= bytes) return KS_OK;
    std::lock_guard lock(ports_mutex_);
    for (const PortRange& range : ports_) {
      if (range.bar.holds(base, bytes)) return KS_OK;
    }
    for (const std::string& name : pci_.Devices()) {
      const auto bars = pci_.Bars(name);
      for (size_t i = 0; i < bars.size(); ++i) {
        if (!bars[i].io || !bars[i].holds(base, bytes)) continue;
        int fd = -1;
        if (Error error = pci_.OpenReadWrite(name, "resource" + std::to_string(i), &fd);
            error != KS_OK) {
          return error;
        }
        ports_.push_back({bars[i], fd});
        return KS_OK;
      }
    }
    Note("no device's I/O BAR holds the ports " + Hex(base) + " to " + Hex(base + bytes - 1));
    return KSERROR_PORT_NOT_ENABLED;
  }

  uint32_t port_read(uint32_t port, unsigned width) override {
    if (IsConfigPort(port)) return ConfigPortRead(port, width);
    std::lock_guard lock(ports_mutex_);
    const PortRange* range = RangeOf(port, width);
    uint32_t value = 0;
    if (range == nullptr ||
        ::pread(range->fd, &value, width, static_cast<off_t>(port - range->bar.start)) !=
            static_cast<ssize_t>(width)) {
      return AllOnes(width);
    }
    return value;
  }

  void port_write(uint32_t port, unsigned width, uint32_t value) override {
    if (IsConfigPort(port)) {
      ConfigPortWrite(port, width, value);
      return;
    }
    std::lock_guard lock(ports_mutex_);
    if (const PortRange* range = RangeOf(port, width)) {
      if (::pwrite(range->fd, &value, width, static_cast<off_t>(port - range->bar.start)) !=
          static_cast<ssize_t>(width)) {
        // A port write has no result: as on the bus, a lost write is unseen.
      }
    }
  }

  Error map(uint64_t physical, uint32_t size, void** user) override {
    for (const std::string& name : pci_.Devices()) {
      const auto bars = pci_.Bars(name);
      for (size_t i = 0; i < bars.size(); ++i) {
        if (bars[i].memory && bars[i].holds(physical, size))
          return MapBar(name, i, bars[i], physical, size, user);
      }
    }
    Note("no device's memory BAR holds " + Hex(physical) + " to " + Hex(physical + size - 1));
    return KSERROR_NOT_MAPPED;
  }

  Error unmap(void* user) override {
    std::lock_guard lock(mappings_mutex_);
    auto it = mappings_.find(user);
    if (it == mappings_.end()) return KSERROR_OBJECT_NOT_FOUND;
    ::munmap(it->second.base, it->second.length);
    mappings_.erase(it);
    return KS_OK;
  }

  // The flags choose among the simulated machine's pools; here every buffer
  // must suit a 32-bit bus address, whatever they say.
  Error alloc(uint32_t size, uint32_t flags, void** user, uint32_t* physical) override {
    return buffers_.Allocate(size, user, physical);
  }
  Error free(void* user) override { return buffers_.Free(user); }
  Error copy_from_physical(uint32_t physical, void* destination, uint32_t count) override {
    return buffers_.CopyPhysical(physical, destination, count);
  }
  Error read_memory(void* destination, const void* source, uint32_t size) override {
    return buffers_.CopyUser(source, destination, size);
  }

 private:
  struct PortRange {
    BarRange bar;
    int fd;
  };
  struct Mapping {
    void* base;
    size_t length;
  };

  // Called with ports_mutex_ held.
  const PortRange* RangeOf(uint32_t port, unsigned width) const {
    for (const PortRange& range : ports_) {
      if (range.bar.holds(port, width)) return &range;
    }
    return nullptr;
  }

  Error MapBar(const std::string& name, size_t index, const BarRange& bar, uint64_t physical,
               uint32_t size, void** user) {
    const uint64_t offset = physical - bar.start;
    const uint64_t first = offset & ~(kPage - 1);
    const uint64_t length = ((offset + size + kPage - 1) & ~(kPage - 1)) - first;
    int fd = -1;
    if (Error error = pci_.OpenReadWrite(name, "resource" + std::to_string(index), &fd);
        error != KS_OK) {
      return error;
    }
    void* base =
        ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, static_cast<off_t>(first));
    const int error = errno;
    ::close(fd);
    if (base == MAP_FAILED) {
      return HostRefused(error, pci_.Path(name, "resource" + std::to_string(index)),
                         "mapping it needs read and write right");
    }
    *user = static_cast<uint8_t*>(base) + (offset - first);
    std::lock_guard lock(mappings_mutex_);
    mappings_.emplace(*user, Mapping{base, length});
    return KS_OK;
  }

  // The address word names bus, device, function and register; a data
  // access reaches that device's `config`, and a device that is not there,
  // or an address word without its enable bit, reads all ones, as on the bus.
  uint32_t ConfigPortRead(uint32_t port, unsigned width) {
    const uint32_t address = config_address_.load(std::memory_order_relaxed);
    if (port < kConfigData) return address >> (8 * (port - kConfigAddress));
    uint32_t value = 0;
    if ((address & kConfigEnable) == 0 ||
        pci_.ReadConfig(ConfigDevice(address), ConfigOffset(address, port), width, &value) !=
            KS_OK) {
      return AllOnes(width);
    }
    return value;
  }

  void ConfigPortWrite(uint32_t port, unsigned width, uint32_t value) {
    if (port < kConfigData) {
      if (port == kConfigAddress && width == 4)
        config_address_.store(value, std::memory_order_relaxed);
      return;
    }
    const uint32_t address = config_address_.load(std::memory_order_relaxed);
    if ((address & kConfigEnable) != 0) {
      pci_.WriteConfig(ConfigDevice(address), ConfigOffset(address, port), width, value);
    }
  }

  static std::string ConfigDevice(uint32_t address) {
    return SysfsPci::Name(address >> 16 & 0xFF, address >> 11 & 0x1F, address >> 8 & 7);
  }
  static uint32_t ConfigOffset(uint32_t address, uint32_t port) {
    return (address & 0xFC) + (port - kConfigData);
  }

  const SysfsPci pci_;
  const std::string dev_;
  std::atomic<uint32_t> config_address_{0};  // of this process, as the kit keeps it
  std::mutex ports_mutex_;
  std::vector<PortRange> ports_;
  std::mutex mappings_mutex_;
  std::map<void*, Mapping> mappings_;  // by user address
  PhysicalBuffers buffers_;
};

}  // namespace

std::unique_ptr<Backend> CreateLinuxBackend(std::string* error) {
  return std::make_unique<LinuxBackend>(Root("VARIX_SYSFS", "/sys"), Root("VARIX_DEV", "/dev"));
}

}  // namespace varix::kit

// The kit's backend on the simulated machine. Card RAM is mapped from the
// machine's segment as ordinary shared memory; a range that touches a
// device model becomes an inaccessible reservation whose device parts are
// registered with the mmio accessors, so that only they reach the model.
//
// A machine attached to ends when its varix-sim does. Its cards have then
// left the bus, as a card that is pulled or powered off does: the kit says
// so once on standard error, every window reads all ones, writes go
// nowhere, ports read all ones, and the cards are no longer found. The link
// reads the card's answer as all ones, which it takes for a refusal, so a
// command fails at once instead of waiting out its time limit.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/kit/backend.h"
#include "platform/mmio.h"
#include "sim/devices.h"
#include "sim/machine.h"

namespace varix::kit {

namespace {

constexpr uint32_t kSimKitVersion = 0x00010000;  // 1.0
// Mapping rounds to this size because mmap with MAP_FIXED accepts only page-aligned addresses and
// file offsets.
constexpr uint64_t kPage = 4096;
constexpr uint32_t kResourceMagic = 0x53494D52;  // "RMIS"

// What KS_getResourceInfoEx records about a simulated device.
struct SimResource {
  uint32_t magic;
  uint32_t bus;
  uint32_t device;
};
static_assert(sizeof(SimResource) <= sizeof(KSResourceInfoEx));

class CardInterrupt final : public InterruptSource {
 public:
  CardInterrupt(const sim::Machine& machine, sim::Card& card) : machine_(machine), card_(card) {}
  uint32_t irq() const override { return card_.irq(); }
  bool asserted(uint32_t* changes) const override {
    return !machine_.ended() && card_.interrupt_asserted(changes);
  }
  uint32_t generation() const override { return card_.interrupt_generation(); }
  void wait(uint32_t generation) const override { card_.wait_interrupt(generation); }
  void kick() override { card_.kick_interrupt(); }

 private:
  const sim::Machine& machine_;
  sim::Card& card_;
};

// A device model as the bus reaches it: once the machine has ended, its
// window reads all ones and drops what is written.
class BusDevice final : public mmio::Device {
 public:
  BusDevice(const sim::Machine& machine, mmio::Device& model) : machine_(machine), model_(model) {}
  uint32_t read(uint64_t offset, unsigned width) override {
    return machine_.ended() ? sim::WidthMask(width) : model_.read(offset, width);
  }
  void write(uint64_t offset, unsigned width, uint32_t value) override {
    if (!machine_.ended()) model_.write(offset, width, value);
  }

 private:
  const sim::Machine& machine_;
  mmio::Device& model_;
};

// Bytes of all ones, as a file to map card RAM windows from once their
// machine has ended; grown to the largest window asked for. Null when it
// cannot be had.
class AllOnes {
 public:
  ~AllOnes() {
    if (fd_ >= 0) close(fd_);
  }
  int fd(uint64_t size) {
    if (fd_ < 0) fd_ = memfd_create("varix-sim-gone", MFD_CLOEXEC);
    if (fd_ < 0 || size <= size_) return fd_;
    const std::vector<char> ones(64 * 1024, '\xFF');
    for (uint64_t at = size_; at < size; at += ones.size()) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(ones.size(), size - at));
      if (pwrite(fd_, ones.data(), n, static_cast<off_t>(at)) != static_cast<ssize_t>(n)) return -1;
    }
    size_ = size;
    return fd_;
  }

 private:
  int fd_ = -1;
  uint64_t size_ = 0;
};

class SimBackend final : public Backend {
 public:
  explicit SimBackend(sim::Machine& machine) : machine_(machine) {
    machine_.SetEndedHandler([this] { LeaveTheBus(); });
  }
  ~SimBackend() override { machine_.SetEndedHandler(nullptr); }

  uint32_t version() const override { return kSimKitVersion; }

  Error get_bus_data(uint32_t bus, uint32_t device, uint32_t function,
                     KSPciBusData* data) override {
    sim::Card* card = FindCard(bus, device, function);
    if (card == nullptr) return KSERROR_DEVICE_NOT_FOUND;
    uint32_t words[64];
    for (uint32_t i = 0; i < 64; ++i) words[i] = card->config_read(4 * i);
    std::memcpy(data, words, sizeof words);
    return KS_OK;
  }

  // Only the writable parts of the header change, as on the bus.
  Error set_bus_data(uint32_t bus, uint32_t device, uint32_t function,
                     const KSPciBusData& data) override {
    sim::Card* card = FindCard(bus, device, function);
    if (card == nullptr) return KSERROR_DEVICE_NOT_FOUND;
    uint32_t words[64];
    std::memcpy(words, &data, sizeof words);
    for (uint32_t i = 0; i < 64; ++i) card->config_write(4 * i, words[i], 0xFFFFFFFF);
    return KS_OK;
  }

  Error find_device(const PciIdentity& id, KSResourceInfoEx* info) override {
    sim::Card* found = nullptr;
    for (size_t i = 0; i < machine_.card_count() && !machine_.ended(); ++i) {
      sim::Card& card = machine_.card(i);
      const uint32_t ids = card.config_read(0x00);
      const uint32_t subsystem = card.config_read(0x2C);
      const bool match = ids == (uint32_t{id.device} << 16 | id.vendor) &&
                         subsystem == (uint32_t{id.subsystem} << 16 | id.subsystem_vendor);
      if (match && (found == nullptr || Before(card, *found))) found = &card;
    }
    if (found == nullptr) return KSERROR_DEVICE_NOT_FOUND;
    std::memset(info, 0, sizeof *info);
    SimResource resource{kResourceMagic, found->params().bus, found->params().slot};
    std::memcpy(info->opaque, &resource, sizeof resource);
    return KS_OK;
  }

  Error open_interrupt(const KSResourceInfoEx& info,
                       std::unique_ptr<InterruptSource>* source) override {
    SimResource resource{};
    std::memcpy(&resource, info.opaque, sizeof resource);
    if (resource.magic != kResourceMagic) return KSERROR_BAD_PARAMETER;
    sim::Card* card = FindCard(resource.bus, resource.device, 0);
    if (card == nullptr) return KSERROR_DEVICE_NOT_FOUND;
    *source = std::make_unique<CardInterrupt>(machine_, *card);
    return KS_OK;
  }

  Error enable_ports(uint32_t, uint32_t) override { return KS_OK; }
  uint32_t port_read(uint32_t port, unsigned width) override {
    return machine_.ended() ? sim::WidthMask(width) : machine_.PortRead(port, width);
  }
  void port_write(uint32_t port, unsigned width, uint32_t value) override {
    if (!machine_.ended()) machine_.PortWrite(port, width, value);
  }

  Error map(uint64_t physical, uint32_t size, void** user) override {
    // No bus address lies past 2^64: a range that would wrap maps nothing.
    if (physical > UINT64_MAX - size - (kPage - 1)) return KSERROR_NOT_MAPPED;
    const uint64_t first = physical & ~(kPage - 1);
    const uint64_t length = ((physical + size + kPage - 1) & ~(kPage - 1)) - first;
    std::vector<sim::Machine::Piece> pieces;
    if (machine_.ended() || !machine_.Resolve(first, length, &pieces)) return KSERROR_NOT_MAPPED;

    void* reserved = mmap(nullptr, length, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (reserved == MAP_FAILED) return KSERROR_SYSTEM;
    Mapping mapping{static_cast<uint8_t*>(reserved), length, {}, {}, {}};
    uint8_t* at = mapping.base;
    for (const sim::Machine::Piece& piece : pieces) {
      if (piece.ram) {
        void* ram = mmap(at, piece.size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED,
                         machine_.segment_fd(), static_cast<off_t>(piece.segment_offset));
        if (ram == MAP_FAILED) {
          Release(mapping);
          return KSERROR_SYSTEM;
        }
        mapping.ram.push_back({at, piece.size});
      } else {
        BusDevice& device = *mapping.devices.emplace_back(std::make_unique<BusDevice>(machine_, *piece.device));
        mmio::map_window(at, piece.size, &device, piece.device_offset);
        mapping.windows.push_back(at);
      }
      at += piece.size;
    }
    *user = mapping.base + (physical - first);
    std::lock_guard lock(mutex_);
    mappings_.emplace(*user, std::move(mapping));
    return KS_OK;
  }

  Error unmap(void* user) override {
    // The lock is held until the entry is erased. Once Release has unmapped the range, a
    // concurrent map may be given the same address, and its emplace would insert nothing if the
    // old entry were still there.
    std::lock_guard lock(mutex_);
    // The key is the exact address map returned, including its offset into the first page, not the
    // page-aligned base.
    auto it = mappings_.find(user);
    if (it == mappings_.end()) return KSERROR_OBJECT_NOT_FOUND;
    Release(it->second);
    mappings_.erase(it);
    return KS_OK;
  }

  Error alloc(uint32_t size, uint32_t flags, void** user, uint32_t* physical) override {
    const auto zone = (flags & KS_PHYS_LOW) != 0 ? sim::HostMemory::Zone::Low
                                                 : sim::HostMemory::Zone::High;
    switch (machine_.host_memory().Allocate(size, zone, user, physical)) {
      case sim::HostMemory::Result::Ok: return KS_OK;
      case sim::HostMemory::Result::BadSize: return KSERROR_BAD_PARAMETER;
      case sim::HostMemory::Result::NoMemory: return KSERROR_NO_MEMORY;
    }
    // Reached only if Allocate returns a value outside the three cases.
    return KSERROR_NO_MEMORY;
  }

  Error free(void* user) override {
    return machine_.host_memory().Free(user) ? KS_OK : KSERROR_OBJECT_NOT_FOUND;
  }

  // A physical address is a buffer of allocPhysMem or card RAM.
  Error copy_from_physical(uint32_t physical, void* destination, uint32_t count) override {
    const uint8_t* source = machine_.host_memory().Find(physical, count);
    if (source == nullptr && !machine_.ended()) source = machine_.RamAt(physical, count);
    if (source == nullptr) return KSERROR_NOT_MAPPED;
    std::memcpy(destination, source, count);
    return KS_OK;
  }

 private:
  struct Ram {
    uint8_t* at;
    uint64_t size;
  };
  struct Mapping {
    uint8_t* base;
    uint64_t length;
    std::vector<void*> windows;
    std::vector<std::unique_ptr<BusDevice>> devices;  // behind the windows
    std::vector<Ram> ram;
  };

  sim::Card* FindCard(uint32_t bus, uint32_t device, uint32_t function) {
    return machine_.ended() ? nullptr : machine_.find_card(bus, device, function);
  }

  // Plain memory keeps what is stored into it, where a bus without the card
  // drops it: the card RAM windows are mapped afresh onto all ones each
  // time the machine's watcher runs this, so a word that the host wrote
  // reads all ones again at the latest a millisecond later. Each mapping
  // replaces the window whole, so a reader never meets a hole.
  void LeaveTheBus() {
    static std::once_flag said;
    std::call_once(said, [this] {
      const std::string text = "varix: machine " + machine_.name() + " has ended (its varix-sim, process " +
                               std::to_string(machine_.creator()) +
                               ", is gone): its cards have left the bus\n";
      static_cast<void>(write(STDERR_FILENO, text.data(), text.size()));
    });
    const std::lock_guard lock(mutex_);
    for (const auto& [user, mapping] : mappings_) {
      for (const Ram& ram : mapping.ram) {
        const int ones = all_ones_.fd(ram.size);
        if (ones >= 0)
          mmap(ram.at, ram.size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_FIXED, ones, 0);
      }
    }
  }

  // Orders by bus, then by slot: bus 1 slot 9 comes before bus 2 slot 0.
  static bool Before(const sim::Card& a, const sim::Card& b) {
    return a.params().bus != b.params().bus ? a.params().bus < b.params().bus
                                            : a.params().slot < b.params().slot;
  }

  static void Release(const Mapping& mapping) {
    // Windows go before the memory. Were the range unmapped first, another thread could be given
    // the same addresses while the old windows still claimed them, and map_window aborts on an
    // overlap.
    for (void* window : mapping.windows) mmio::unmap_window(window);
    munmap(mapping.base, mapping.length);
  }

  sim::Machine& machine_;
  std::mutex mutex_;
  std::map<void*, Mapping> mappings_;  // by user address
  AllOnes all_ones_;                   // under mutex_
};

}  // namespace

std::unique_ptr<Backend> CreateSimBackend(std::string* error) {
  // The backend never deletes the machine. On failure the caller gets null, and error has been
  // handed to OpenProcessMachine.
  sim::Machine* machine = sim::Machine::OpenProcessMachine(error);
  if (machine == nullptr) return nullptr;
  return std::make_unique<SimBackend>(*machine);
}

}  // namespace varix::kit

// The window registry behind the accessors. Windows are registered rarely
// (when the kit maps a device range) and looked up on every access, so the
// lookup takes no lock: a fixed table of slots, each with a sequence count
// (a seqlock). Changes of a slot happen under the registry mutex and make
// its count odd while they last; a lookup reads a slot's fields between
// two looks at an even, unchanged count, so it never pairs the base of one
// window with the end or device of the next window in that slot. An access
// outside every window is a plain volatile access, as on hardware.
#include "platform/mmio.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace varix::mmio {

namespace {

constexpr size_t kSlots = 256;

struct Window {
  uintptr_t base;  // 0: free
  uintptr_t end;
  Device* device;
  uint64_t device_offset;
};

// The fields are loaded with acquire and stored with release order, which
// keeps the looks at the count on either side of them without fences: a
// lookup that reads any field of a change also sees the count that the
// change made odd.
class Slot {
 public:
  // The slot's window as one consistent whole.
  Window Read() const {
    for (;;) {
      const uint32_t before = sequence_.load(std::memory_order_acquire);
      const Window window{base_.load(std::memory_order_acquire),
                          end_.load(std::memory_order_acquire),
                          device_.load(std::memory_order_acquire),
                          device_offset_.load(std::memory_order_acquire)};
      if (before % 2 == 0 && sequence_.load(std::memory_order_relaxed) == before) return window;
    }
  }

  // Writers hold the registry mutex, so they never meet each other here.
  void Write(const Window& window) {
    const uint32_t before = sequence_.load(std::memory_order_relaxed);
    sequence_.store(before + 1, std::memory_order_relaxed);
    base_.store(window.base, std::memory_order_release);
    end_.store(window.end, std::memory_order_release);
    device_.store(window.device, std::memory_order_release);
    device_offset_.store(window.device_offset, std::memory_order_release);
    sequence_.store(before + 2, std::memory_order_release);
  }

  // For writers, under the registry mutex.
  uintptr_t base() const { return base_.load(std::memory_order_relaxed); }
  uintptr_t end() const { return end_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint32_t> sequence_{0};  // odd while a change is under way
  std::atomic<uintptr_t> base_{0};
  std::atomic<uintptr_t> end_{0};
  std::atomic<Device*> device_{nullptr};
  std::atomic<uint64_t> device_offset_{0};
};

Slot slots[kSlots];
std::atomic<size_t> slots_in_use{0};  // slots [0, slots_in_use) may hold windows
std::mutex registry_mutex;

[[noreturn]] void Fault(const char* what, const volatile void* address, unsigned width) {
  std::fprintf(stderr, "mmio: %s: %u-byte access at %p\n", what, width,
               const_cast<const void*>(address));
  std::abort();
}

struct Hit {
  Device* device;
  uint64_t offset;
};

// The window holding [address, address + width), or a null device.
Hit Find(const volatile void* address, unsigned width) {
  const auto begin = reinterpret_cast<uintptr_t>(address);
  const uintptr_t end = begin + width;
  const size_t count = slots_in_use.load(std::memory_order_acquire);
  for (size_t i = 0; i < count; ++i) {
    const Window window = slots[i].Read();
    if (window.base == 0 || end <= window.base || begin >= window.end) continue;
    if (begin < window.base || end > window.end)
      Fault("access crosses the edge of a device window", address, width);
    if (begin % width != 0) Fault("misaligned access to a device window", address, width);
    return Hit{window.device, window.device_offset + (begin - window.base)};
  }
  return Hit{nullptr, 0};
}

template <typename T>
T Read(const volatile void* address) {
  Hit hit = Find(address, sizeof(T));
  if (hit.device != nullptr) return static_cast<T>(hit.device->read(hit.offset, sizeof(T)));
  return *static_cast<const volatile T*>(address);
}

template <typename T>
void Write(volatile void* address, T value) {
  Hit hit = Find(address, sizeof(T));
  if (hit.device != nullptr) {
    hit.device->write(hit.offset, sizeof(T), value);
    return;
  }
  *static_cast<volatile T*>(address) = value;
}

}  // namespace

void map_window(void* base, size_t size, Device* device, uint64_t device_offset) {
  const auto begin = reinterpret_cast<uintptr_t>(base);
  if (begin == 0 || size == 0 || device == nullptr) {
    std::fprintf(stderr, "mmio: bad device window at %p (%zu bytes)\n", base, size);
    std::abort();
  }
  std::lock_guard lock(registry_mutex);
  const size_t count = slots_in_use.load(std::memory_order_relaxed);
  Slot* free_slot = nullptr;
  for (size_t i = 0; i < count; ++i) {
    const uintptr_t other = slots[i].base();
    if (other == 0) {
      if (free_slot == nullptr) free_slot = &slots[i];
    } else if (begin < slots[i].end() && other < begin + size) {
      std::fprintf(stderr, "mmio: device window at %p overlaps another\n", base);
      std::abort();
    }
  }
  const bool new_slot = free_slot == nullptr;
  if (new_slot) {
    if (count == kSlots) {
      std::fprintf(stderr, "mmio: more than %zu device windows\n", kSlots);
      std::abort();
    }
    free_slot = &slots[count];
  }
  free_slot->Write({begin, begin + size, device, device_offset});
  if (new_slot) slots_in_use.store(count + 1, std::memory_order_release);
}

void unmap_window(void* base) {
  std::lock_guard lock(registry_mutex);
  const size_t count = slots_in_use.load(std::memory_order_relaxed);
  for (size_t i = 0; i < count; ++i) {
    if (slots[i].base() == reinterpret_cast<uintptr_t>(base)) {
      slots[i].Write({});
      return;
    }
  }
  std::fprintf(stderr, "mmio: no device window at %p\n", base);
  std::abort();
}

}  // namespace varix::mmio

uint8_t mmio_read8(const volatile void* address) { return varix::mmio::Read<uint8_t>(address); }
uint16_t mmio_read16(const volatile void* address) { return varix::mmio::Read<uint16_t>(address); }
uint32_t mmio_read32(const volatile void* address) { return varix::mmio::Read<uint32_t>(address); }
void mmio_write8(volatile void* address, uint8_t value) { varix::mmio::Write(address, value); }
void mmio_write16(volatile void* address, uint16_t value) { varix::mmio::Write(address, value); }
void mmio_write32(volatile void* address, uint32_t value) { varix::mmio::Write(address, value); }

// The window registry behind the accessors. Windows are registered rarely
// (when the kit maps a device range) and looked up on every access, so the
// lookup takes no lock: a fixed table of slots whose base word is published
// last on registration and cleared first on removal. An access outside
// every window is a plain volatile access, as on hardware.
#include "platform/mmio.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace varix::mmio {

namespace {

constexpr size_t kSlots = 256;

struct Slot {
  std::atomic<uintptr_t> base{0};  // 0: free
  std::atomic<uintptr_t> end{0};
  std::atomic<Device*> device{nullptr};
  std::atomic<uint64_t> device_offset{0};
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
    const uintptr_t base = slots[i].base.load(std::memory_order_acquire);
    if (base == 0) continue;
    const uintptr_t window_end = slots[i].end.load(std::memory_order_relaxed);
    if (end <= base || begin >= window_end) continue;
    if (begin < base || end > window_end) Fault("access crosses the edge of a device window", address, width);
    if (begin % width != 0) Fault("misaligned access to a device window", address, width);
    return Hit{slots[i].device.load(std::memory_order_relaxed),
               slots[i].device_offset.load(std::memory_order_relaxed) + (begin - base)};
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
    const uintptr_t other = slots[i].base.load(std::memory_order_relaxed);
    if (other == 0) {
      if (free_slot == nullptr) free_slot = &slots[i];
    } else if (begin < slots[i].end.load(std::memory_order_relaxed) && other < begin + size) {
      std::fprintf(stderr, "mmio: device window at %p overlaps another\n", base);
      std::abort();
    }
  }
  if (free_slot == nullptr) {
    if (count == kSlots) {
      std::fprintf(stderr, "mmio: more than %zu device windows\n", kSlots);
      std::abort();
    }
    free_slot = &slots[count];
    slots_in_use.store(count + 1, std::memory_order_release);
  }
  free_slot->end.store(begin + size, std::memory_order_relaxed);
  free_slot->device.store(device, std::memory_order_relaxed);
  free_slot->device_offset.store(device_offset, std::memory_order_relaxed);
  free_slot->base.store(begin, std::memory_order_release);
}

void unmap_window(void* base) {
  std::lock_guard lock(registry_mutex);
  const size_t count = slots_in_use.load(std::memory_order_relaxed);
  for (size_t i = 0; i < count; ++i) {
    if (slots[i].base.load(std::memory_order_relaxed) == reinterpret_cast<uintptr_t>(base)) {
      slots[i].base.store(0, std::memory_order_release);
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

// The window registry behind the accessors. Windows are registered rarely
// (when the kit maps a device range) and looked up on every access, so the
// lookup takes no lock and no linear scan: the windows lie in one table
// sorted by address, found by binary search, under one sequence count (a
// seqlock). Changes happen under the registry mutex and make the count odd
// while they last; a lookup searches between two looks at an even,
// unchanged count, so it never pairs the base of one window with the end or
// device of another. An access outside every window is a plain volatile
// access, as on hardware.
#include "platform/mmio.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "platform/cpu.h"

namespace varix::mmio {

namespace {

constexpr size_t kWindows = 256;

struct Window {
  uintptr_t base;
  uintptr_t end;
  Device* device;
  uint64_t device_offset;
};

// The fields are loaded with acquire and stored with release order, which
// keeps the looks at the count on either side of them without fences: a
// lookup that reads any field of a change also sees the count that the
// change made odd.
class Entry {
 public:
  Window Read() const {
    return {base_.load(std::memory_order_acquire), end_.load(std::memory_order_acquire),
            device_.load(std::memory_order_acquire),
            device_offset_.load(std::memory_order_acquire)};
  }
  uintptr_t end() const { return end_.load(std::memory_order_acquire); }
  void Write(const Window& window) {
    base_.store(window.base, std::memory_order_release);
    end_.store(window.end, std::memory_order_release);
    device_.store(window.device, std::memory_order_release);
    device_offset_.store(window.device_offset, std::memory_order_release);
  }

 private:
  std::atomic<uintptr_t> base_{0};
  std::atomic<uintptr_t> end_{0};
  std::atomic<Device*> device_{nullptr};
  std::atomic<uint64_t> device_offset_{0};
};

// Windows [0, count) sorted by base; they never overlap, so their ends are
// sorted too.
Entry windows[kWindows];
std::atomic<size_t> count{0};
std::atomic<uint32_t> sequence{0};  // odd while a change is under way
std::mutex registry_mutex;

// The first of the `n` windows that ends above `address`: the only one
// that can hold it. The result stays below `n` or equals it whatever the
// table holds, so a search during a change ends too.
size_t FirstEndingAbove(uintptr_t address, size_t n) {
  size_t low = 0;
  size_t high = n;
  while (low < high) {
    const size_t middle = low + (high - low) / 2;
    if (windows[middle].end() > address) {
      high = middle;
    } else {
      low = middle + 1;
    }
  }
  return low;
}

// A change of the table, for writers under the registry mutex.
class Change {
 public:
  Change() : before_(sequence.load(std::memory_order_relaxed)) {
    sequence.store(before_ + 1, std::memory_order_relaxed);
  }
  ~Change() { sequence.store(before_ + 2, std::memory_order_release); }
  Change(const Change&) = delete;
  Change& operator=(const Change&) = delete;

 private:
  uint32_t before_;
};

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
  for (;;) {
    const uint32_t before = sequence.load(std::memory_order_acquire);
    if (before % 2 != 0) {
      CpuRelax();
      continue;
    }
    const size_t n = std::min(count.load(std::memory_order_acquire), kWindows);
    const size_t at = FirstEndingAbove(begin, n);
    const Window window = at < n ? windows[at].Read() : Window{};
    if (sequence.load(std::memory_order_relaxed) != before) continue;
    if (at == n || end <= window.base) return Hit{nullptr, 0};
    if (begin < window.base || end > window.end)
      Fault("access crosses the edge of a device window", address, width);
    if (begin % width != 0) Fault("misaligned access to a device window", address, width);
    return Hit{window.device, window.device_offset + (begin - window.base)};
  }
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
  const size_t n = count.load(std::memory_order_relaxed);
  const size_t at = FirstEndingAbove(begin, n);
  if (at < n && windows[at].Read().base < begin + size) {
    std::fprintf(stderr, "mmio: device window at %p overlaps another\n", base);
    std::abort();
  }
  if (n == kWindows) {
    std::fprintf(stderr, "mmio: more than %zu device windows\n", kWindows);
    std::abort();
  }
  const Change change;
  for (size_t i = n; i > at; --i) windows[i].Write(windows[i - 1].Read());
  windows[at].Write({begin, begin + size, device, device_offset});
  count.store(n + 1, std::memory_order_release);
}

void unmap_window(void* base) {
  const auto begin = reinterpret_cast<uintptr_t>(base);
  std::lock_guard lock(registry_mutex);
  const size_t n = count.load(std::memory_order_relaxed);
  const size_t at = FirstEndingAbove(begin, n);
  if (at == n || windows[at].Read().base != begin) {
    std::fprintf(stderr, "mmio: no device window at %p\n", base);
    std::abort();
  }
  const Change change;
  for (size_t i = at; i + 1 < n; ++i) windows[i].Write(windows[i + 1].Read());
  windows[n - 1].Write({});
  count.store(n - 1, std::memory_order_release);
}

}  // namespace varix::mmio

uint8_t mmio_read8(const volatile void* address) { return varix::mmio::Read<uint8_t>(address); }
uint16_t mmio_read16(const volatile void* address) { return varix::mmio::Read<uint16_t>(address); }
uint32_t mmio_read32(const volatile void* address) { return varix::mmio::Read<uint32_t>(address); }
void mmio_write8(volatile void* address, uint8_t value) { varix::mmio::Write(address, value); }
void mmio_write16(volatile void* address, uint16_t value) { varix::mmio::Write(address, value); }
void mmio_write32(volatile void* address, uint32_t value) { varix::mmio::Write(address, value); }

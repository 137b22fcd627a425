/*
 * Hands out simulated physical ranges backed by anonymous mappings, recorded in a map ordered by
 * physical address. Allocation searches that map for a gap, freeing searches it by user pointer,
 * and lookup turns a physical address back into a pointer; all three hold the mutex. Buffers still
 * allocated are unmapped with the object, so their pointers die with it.
 */
#include "sim/host_memory.h"

#include <sys/mman.h>

namespace varix::sim {

namespace {

constexpr uint64_t kPage = 4096;

struct Range {
  uint64_t begin;
  uint64_t end;
};

constexpr Range ZoneRange(HostMemory::Zone zone) {
  return zone == HostMemory::Zone::Low ? Range{0x01000000, 0x02000000}
                                       : Range{0x10000000, 0x80000000};
}

}  // namespace

HostMemory::~HostMemory() {
  for (auto& [physical, buffer] : buffers_) munmap(buffer.user, buffer.size);
}

HostMemory::Result HostMemory::Allocate(uint32_t size, Zone zone, void** user,
                                        uint32_t* physical) {
  if (size == 0) return Result::BadSize;
  // Rounded in 64 bits so that a size near 4 GB cannot wrap; 5000 bytes become 8192.
  const uint64_t length = (uint64_t{size} + kPage - 1) & ~(kPage - 1);
  const Range range = ZoneRange(zone);

  std::lock_guard lock(mutex_);
  // First fit among the buffers of the zone, in address order.
  uint64_t at = range.begin;
  // With one page at 0x01000000 and a buffer at 0x01003000, a request for 0x2000 bytes moves past
  // the first and takes the gap at 0x01001000.
  for (auto it = buffers_.lower_bound(range.begin); it != buffers_.end() && it->first < range.end;
       ++it) {
    if (it->first - at >= length) break;
    at = it->first + it->second.size;
  }
  // Covers the tail after the last buffer, or the whole zone when it is empty.
  if (range.end - at < length) return Result::NoMemory;

  void* memory = mmap(nullptr, length, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (memory == MAP_FAILED) return Result::NoMemory;
  buffers_.emplace(at, Buffer{length, static_cast<uint8_t*>(memory)});
  *user = memory;
  *physical = static_cast<uint32_t>(at);
  return Result::Ok;
}

bool HostMemory::Free(void* user) {
  std::lock_guard lock(mutex_);
  for (auto it = buffers_.begin(); it != buffers_.end(); ++it) {
    // Only the exact pointer that Allocate returned matches, not one inside the buffer.
    if (it->second.user == user) {
      munmap(it->second.user, it->second.size);
      buffers_.erase(it);
      return true;
    }
  }
  return false;
}

uint8_t* HostMemory::Find(uint32_t physical, uint32_t count) {
  std::lock_guard lock(mutex_);
  // The buffer before the first one starting above the address is the only one that can hold it.
  auto it = buffers_.upper_bound(physical);
  if (it == buffers_.begin()) return nullptr;
  --it;
  const uint64_t offset = physical - it->first;
  if (offset + count > it->second.size) return nullptr;
  return it->second.user + offset;
}

}  // namespace varix::sim

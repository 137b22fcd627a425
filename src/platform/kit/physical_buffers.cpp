/*
 * Maps anonymous huge pages, looks up their physical frames and keeps the buffers that qualify in
 * a table that freeing and copying search. Allocation runs in a fixed order: map, touch, read
 * frames, check, record. A mapping that fails a check is unmapped before the error returns, so the
 * table holds just the buffers handed out. One mutex guards the table, and both copy calls share a
 * single bounds-checked search.
 */
#include "platform/kit/physical_buffers.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "platform/kit/backend.h"

namespace varix::kit {

namespace {

constexpr uint64_t kSmallPage = 4096;
constexpr uint64_t kFourGb = uint64_t{1} << 32;
constexpr uint64_t kPresent = uint64_t{1} << 63;
// A pagemap entry holds the frame number in bits 0 to 54 and the present flag in bit 63.
constexpr uint64_t kFrameMask = (uint64_t{1} << 55) - 1;

// The default huge page size of the host, from /proc/meminfo.
uint64_t HugePageSize() {
  // Stays in force when the file cannot be opened or has no matching line.
  uint64_t kb = 2048;
  if (FILE* file = std::fopen("/proc/meminfo", "re")) {
    char line[128];
    while (std::fgets(line, sizeof line, file) != nullptr) {
      unsigned long long value = 0;
      if (std::sscanf(line, "Hugepagesize: %llu kB", &value) == 1) kb = value;
    }
    std::fclose(file);
  }
  return kb * 1024;
}

std::string HowToReserve(uint64_t pages) {
  const std::string n = std::to_string(pages);
  return "reserve huge pages as root, early so that they lie together and low: hugepages=" + n +
         " on the kernel command line, or vm.nr_hugepages=" + n +
         " in /etc/sysctl.d, or now with echo " + n + " > /proc/sys/vm/nr_hugepages";
}

// The frame of each huge page of [base, base + length); false when the
// process may not read them (the kernel then shows frame 0).
bool Frames(const uint8_t* base, uint64_t length, uint64_t huge, uint64_t* frames) {
  const int fd = ::open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = true;
  for (uint64_t i = 0; i < length / huge && ok; ++i) {
    // Pagemap is indexed by 4096-byte pages even inside a huge page, so just the first small page
    // of each huge page is looked up.
    const uint64_t page = (reinterpret_cast<uintptr_t>(base) + i * huge) / kSmallPage;
    uint64_t entry = 0;
    ok = ::pread(fd, &entry, sizeof entry, static_cast<off_t>(page * sizeof entry)) ==
             sizeof entry &&
         (entry & kPresent) != 0 && (entry & kFrameMask) != 0;
    frames[i] = entry & kFrameMask;
  }
  ::close(fd);
  return ok;
}

}  // namespace

// Takes no lock, so no other thread may still be using the object.
PhysicalBuffers::~PhysicalBuffers() {
  for (const auto& [user, buffer] : buffers_) ::munmap(buffer.base, buffer.length);
}

Error PhysicalBuffers::Allocate(uint32_t size, void** user, uint32_t* physical) {
  if (size == 0) return KSERROR_BAD_PARAMETER;
  const uint64_t huge = HugePageSize();
  // Rounds up in 64 bits, so a size near 4 GB cannot wrap. With 2 MB pages, 5000000 bytes take 3
  // pages, a length of 6291456.
  const uint64_t pages = (size + huge - 1) / huge;
  const uint64_t length = pages * huge;
  void* memory = ::mmap(nullptr, length, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_HUGETLB | MAP_POPULATE, -1, 0);
  if (memory == MAP_FAILED) {
    Note("no " + std::to_string(pages) + " free huge pages of " + std::to_string(huge >> 10) +
         " kB for a physical buffer: " + HowToReserve(pages));
    return KSERROR_NO_MEMORY;
  }
  auto* base = static_cast<uint8_t*>(memory);
  // Writing to each page also ensures it has a frame before pagemap is read.
  std::memset(base, 0, length);

  auto frames = std::make_unique<uint64_t[]>(pages);
  if (!Frames(base, length, huge, frames.get())) {
    ::munmap(memory, length);
    Note("/proc/self/pagemap shows no physical frames: reading them needs CAP_SYS_ADMIN (root)");
    return KSERROR_NOT_PERMITTED;
  }
  bool together = true;
  // Frames count small pages, so neighbouring 2 MB pages must differ by 512.
  for (uint64_t i = 1; i < pages; ++i)
    together = together && frames[i] == frames[0] + i * huge / kSmallPage;
  const uint64_t address = frames[0] * kSmallPage;
  // A buffer may end exactly at 4 GB, as its last byte is then 0xFFFFFFFF.
  if (!together || address + length > kFourGb) {
    ::munmap(memory, length);
    Note(std::string("the huge pages of a physical buffer ") +
         (together ? "lie above 4 GB" : "are not contiguous") + ": " + HowToReserve(pages));
    return KSERROR_NO_MEMORY;
  }

  std::lock_guard lock(mutex_);
  buffers_.emplace(memory, Buffer{base, length, static_cast<uint32_t>(address)});
  *user = memory;
  *physical = static_cast<uint32_t>(address);
  return KS_OK;
}

Error PhysicalBuffers::Free(void* user) {
  std::lock_guard lock(mutex_);
  // Matches only the exact address that Allocate returned, not one inside the buffer.
  auto it = buffers_.find(user);
  if (it == buffers_.end()) return KSERROR_OBJECT_NOT_FOUND;
  ::munmap(it->second.base, it->second.length);
  buffers_.erase(it);
  return KS_OK;
}

Error PhysicalBuffers::CopyPhysical(uint32_t physical, void* destination, uint32_t count) const {
  return Copy(physical, true, destination, count);
}

Error PhysicalBuffers::CopyUser(const void* source, void* destination, uint32_t count) const {
  return Copy(reinterpret_cast<uintptr_t>(source), false, destination, count);
}

Error PhysicalBuffers::Copy(uint64_t at, bool physical, void* destination, uint32_t count) const {
  // Held through the copy, so Free cannot unmap the source meanwhile.
  std::lock_guard lock(mutex_);
  for (const auto& [user, buffer] : buffers_) {
    const uint64_t start = physical ? buffer.physical : reinterpret_cast<uintptr_t>(buffer.base);
    // Compares by subtraction, so no sum can overflow. With start 0x200000 and length 0x200000, 16
    // bytes at 0x3FFFF0 fit and 17 do not.
    if (at >= start && at - start <= buffer.length && count <= buffer.length - (at - start)) {
      std::memcpy(destination, buffer.base + (at - start), count);
      return KS_OK;
    }
  }
  return KSERROR_BAD_PARAMETER;
}

}  // namespace varix::kit

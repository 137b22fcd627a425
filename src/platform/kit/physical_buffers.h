// Physically contiguous host memory that a card can write by bus address:
// huge pages (MAP_HUGETLB), which the kernel neither swaps out nor splits,
// whose frames /proc/self/pagemap tells. A buffer is handed out only when
// its frames follow each other and end below 4 GB, since the card takes a
// 32-bit address.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>

#include "platform/kit/kit.h"

namespace varix::kit {

class PhysicalBuffers {
 public:
  ~PhysicalBuffers();

  // KSERROR_NO_MEMORY, noted with how to reserve huge pages, when there
  // are none or their frames do not qualify; KSERROR_NOT_PERMITTED when the
  // process may not read its frames.
  Error Allocate(uint32_t size, void** user, uint32_t* physical);
  Error Free(void* user);

  // Copies bytes that lie inside one buffer, by physical or by user address;
  // anything else is KSERROR_BAD_PARAMETER.
  Error CopyPhysical(uint32_t physical, void* destination, uint32_t count) const;
  Error CopyUser(const void* source, void* destination, uint32_t count) const;

 private:
  // `at` a physical address or, without `physical`, a user address.
  Error Copy(uint64_t at, bool physical, void* destination, uint32_t count) const;

  struct Buffer {
    uint8_t* base;
    size_t length;  // mapped, whole huge pages
    uint32_t physical;
  };

  mutable std::mutex mutex_;
  std::map<void*, Buffer> buffers_;  // by user address
};

}  // namespace varix::kit

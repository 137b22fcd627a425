// The host's physical memory as the simulated machine hands it out: buffers
// of ordinary process memory, each with a simulated 32-bit physical address
// that the kit's physical copy (and, later, a card's bus master) can use.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>

namespace varix::sim {

class HostMemory {
 public:
  // Low: the 16 MB below 32 MB, for buffers that must lie low; High: the
  // range from 256 MB to 2 GB. Neither touches the cards' BARs.
  enum class Zone { Low, High };
  enum class Result { Ok, BadSize, NoMemory };

  HostMemory() = default;
  ~HostMemory();
  HostMemory(const HostMemory&) = delete;
  HostMemory& operator=(const HostMemory&) = delete;

  // A zeroed, page-aligned buffer of `size` bytes at one physical range.
  Result Allocate(uint32_t size, Zone zone, void** user, uint32_t* physical);
  bool Free(void* user);
  // The bytes at [physical, physical + count), or null unless they lie
  // wholly inside one buffer.
  uint8_t* Find(uint32_t physical, uint32_t count);

 private:
  struct Buffer {
    uint64_t size;  // rounded up to whole pages
    uint8_t* user;
  };
  std::mutex mutex_;
  std::map<uint64_t, Buffer> buffers_;  // by physical address
};

}  // namespace varix::sim

// The shared-memory object behind a named mutex. Every process that opens
// the object must agree on this layout; an object of another size is
// refused.
#pragma once

#include <pthread.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>

namespace varix::os {

struct NamedMutexObject {
  // Where setting the mutex up stands: fresh (a new object reads as zeros),
  // ready, or being initialised by the process whose id the word holds.
  uint64_t setup;
  pthread_mutex_t mutex;
};
static_assert(alignof(NamedMutexObject) >= std::atomic_ref<uint64_t>::required_alignment);

namespace setup {

inline constexpr uint64_t kFresh = 0;
inline constexpr uint64_t kReady = 0x5654584D;
inline constexpr uint64_t kInitialisingTag = uint64_t{0x494E4954} << 32;

constexpr uint64_t Initialising(pid_t pid) {
  return kInitialisingTag | static_cast<uint32_t>(pid);
}
constexpr bool IsInitialising(uint64_t word) {
  return (word & ~uint64_t{0xFFFFFFFF}) == kInitialisingTag;
}
constexpr pid_t Initialiser(uint64_t word) { return static_cast<pid_t>(word & 0xFFFFFFFF); }

}  // namespace setup

}  // namespace varix::os

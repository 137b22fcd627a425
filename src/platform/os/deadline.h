// Absolute deadlines, for waits that must not stretch when they are
// interrupted and restarted.
#pragma once

#include <time.h>

#include <cstdint>

namespace varix::os {

inline timespec DeadlineAfter(uint32_t milliseconds, clockid_t clock = CLOCK_MONOTONIC) {
  timespec t{};
  clock_gettime(clock, &t);
  t.tv_sec += milliseconds / 1000;
  t.tv_nsec += static_cast<long>(milliseconds % 1000) * 1'000'000;
  if (t.tv_nsec >= 1'000'000'000) {
    t.tv_sec += 1;
    t.tv_nsec -= 1'000'000'000;
  }
  return t;
}

}  // namespace varix::os

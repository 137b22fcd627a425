/*
 * Puts threads to sleep on a word and wakes them through the raw Linux futex call, whose result is
 * dropped, so a caller must recheck the word after waiting.
 */
#include "sim/futex.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>
#include <ctime>

namespace varix::sim {

void FutexWait(const uint32_t* word, uint32_t expected, std::chrono::nanoseconds timeout) {
  timespec limit{};
  timespec* limit_ptr = nullptr;
  // 1500000000 ns becomes 1 s and 500000000 ns; a negative timeout leaves the pointer null, which
  // means no limit.
  if (timeout.count() >= 0) {
    limit.tv_sec = static_cast<time_t>(timeout.count() / 1000000000);
    limit.tv_nsec = static_cast<long>(timeout.count() % 1000000000);
    limit_ptr = &limit;
  }
  // Not FUTEX_PRIVATE: the word may be shared with other processes.
  syscall(SYS_futex, word, FUTEX_WAIT, expected, limit_ptr, nullptr, 0);
}

void FutexWakeAll(const uint32_t* word) {
  syscall(SYS_futex, word, FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
}

}  // namespace varix::sim

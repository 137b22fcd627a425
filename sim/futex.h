// Waiting on a 32-bit word that may lie in memory shared between processes.
#pragma once

#include <chrono>
#include <cstdint>

namespace varix::sim {

// Sleeps while `*word` holds `expected`, at most `timeout` (negative: no
// limit). Returns at once when the word differs; may also return early.
void FutexWait(const uint32_t* word, uint32_t expected, std::chrono::nanoseconds timeout);
// Wakes every waiter on `word`, in any process.
void FutexWakeAll(const uint32_t* word);

}  // namespace varix::sim

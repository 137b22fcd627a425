// The axis list as the commands that send one see it: how many entries it
// occupies and whether its axis numbers may pick values from per-axis
// arrays. A list that breaks its record's limits is not sent at all: the
// card would plan motion on axes the caller never listed, and a value
// picked by an axis number above 17 would lie outside the caller's record.
#pragma once

#include <cstddef>
#include <cstdint>

#include "varix/axis.h"
#include "varix/mailbox.h"

namespace varix::controller {

// The number of listed axes, n.
inline size_t ListedAxes(const AS& as) { return static_cast<uint32_t>(as.unoa) & AS_COUNT_MASK; }

// The axis number of list position i: the low 16 bits of its entry.
inline size_t ListedAxis(const AS& as, size_t i) {
  return static_cast<uint32_t>(as.san[i]) & AS_COUNT_MASK;
}

// Entries of san the list occupies: the axes and the extra words its flags
// announce.
inline size_t ListEntries(const AS& as) {
  const uint32_t unoa = static_cast<uint32_t>(as.unoa);
  return ListedAxes(as) + ((unoa & AS_FLAG_INDEX_WORD) ? 1 : 0) +
         ((unoa & AS_FLAG_TWO_WORDS) ? 2 : 0);
}

inline bool ListFits(const AS* as) { return as != nullptr && ListEntries(*as) <= AS_MAX_AXES; }

// The list fits, and every listed axis number indexes an array of
// VARIX_MAX_AXES entries.
inline bool AxesInRange(const AS* as) {
  if (!ListFits(as)) return false;
  for (size_t i = 0; i < ListedAxes(*as); ++i)
    if (ListedAxis(*as, i) >= VARIX_MAX_AXES) return false;
  return true;
}

// Runs `body`, a command that sends the list `as`, only when the list fits
// its record.
template <class Body>
void OnList(AS* as, Body body) {
  if (ListFits(as)) body();
}

}  // namespace varix::controller

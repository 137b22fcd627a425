// The doubles of the packed TSRP sit at 4 modulo 8, so neither a reference
// nor a pointer to double may reach them: tests read and write them by
// offset.
//
//   SetDoubleAt(t, offsetof(TSRP, jac), 2.5);
//   EXPECT_EQ(DoubleAt(t, offsetof(TSRP, jac)), 2.5);
#pragma once

#include <cstddef>
#include <cstring>

#include "varix/axis.h"

namespace varix::test {

inline double DoubleAt(const TSRP& t, size_t offset) {
  double value;
  std::memcpy(&value, reinterpret_cast<const char*>(&t) + offset, sizeof value);
  return value;
}

inline void SetDoubleAt(TSRP& t, size_t offset, double value) {
  std::memcpy(reinterpret_cast<char*>(&t) + offset, &value, sizeof value);
}

}  // namespace varix::test

// The doubles of the packed records (TSRP, LATCH_INFOS, CTRLRPARAMS and
// the others the card shares) sit at 4 modulo 8, so neither a reference
// nor a pointer to double may reach them: tests read and write them by
// offset.
//
//   SetDoubleAt(t, offsetof(TSRP, jac), 2.5);
//   EXPECT_EQ(DoubleAt(t, offsetof(TSRP, jac)), 2.5);
#pragma once

#include <cstddef>
#include <cstring>
#include <type_traits>

namespace varix::test {

template <class Record>
double DoubleAt(const Record& record, size_t offset) {
  static_assert(std::is_trivially_copyable_v<Record>);
  double value;
  std::memcpy(&value, reinterpret_cast<const char*>(&record) + offset, sizeof value);
  return value;
}

template <class Record>
void SetDoubleAt(Record& record, size_t offset, double value) {
  static_assert(std::is_trivially_copyable_v<Record>);
  std::memcpy(reinterpret_cast<char*>(&record) + offset, &value, sizeof value);
}

}  // namespace varix::test

// A simulated flash of one part in a host window of its own: two devices
// on their bus image, with a window that routes every mmio access to them
// (and faults on a plain one), as a card's flash window does.
//
//   FlashWindow flash(FlashPartNamed("29LV160T"));
//   mmio_read32(flash.base());
#pragma once

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "platform/mmio.h"
#include "sim/flash.h"
#include "sim/flash_parts.h"

namespace varix::test {

// A copy of the part table's row, for a test to change (a maker id, say).
inline sim::FlashPart FlashPartNamed(std::string_view name) {
  auto index = sim::FindFlashPart(name);
  EXPECT_TRUE(index.has_value()) << name;
  return sim::FlashParts()[index.value_or(0)];
}

class FlashWindow {
 public:
  explicit FlashWindow(const sim::FlashPart& part)
      : part_(part), array_(2 * size_t{part.device_size}), model_(part_, state_, array_.data()) {
    sim::FlashModel::PowerOn(part_, state_, array_.data());
    void* base = mmap(nullptr, array_.size(), PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    EXPECT_NE(base, MAP_FAILED);
    base_ = static_cast<char*>(base);
    mmio::map_window(base_, array_.size(), &model_, 0);
  }
  ~FlashWindow() {
    mmio::unmap_window(base_);
    munmap(base_, array_.size());
  }
  FlashWindow(const FlashWindow&) = delete;
  FlashWindow& operator=(const FlashWindow&) = delete;

  char* base() const { return base_; }
  uint32_t size() const { return static_cast<uint32_t>(array_.size()); }
  sim::FlashModel& model() { return model_; }
  // The bus image, as the host reads it in array mode.
  uint8_t* array() { return array_.data(); }
  uint32_t word(uint32_t offset) const {
    uint32_t value = 0;
    std::memcpy(&value, array_.data() + offset, sizeof value);
    return value;
  }
  void set_word(uint32_t offset, uint32_t value) { std::memcpy(array_.data() + offset, &value, sizeof value); }

 private:
  sim::FlashPart part_;
  sim::FlashState state_{};
  std::vector<uint8_t> array_;
  sim::FlashModel model_;
  char* base_ = nullptr;
};

}  // namespace varix::test

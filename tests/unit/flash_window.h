// Device windows for the flash tests: a device model in a host window of
// its own, which routes every mmio access to the model (and faults on a
// plain one), as a card's flash window does; a simulated flash of one part
// in such a window, which counts the host's writes, so that a test can see
// what reached the devices; and the driver's message buffer for a scope.
//
//   FlashWindow flash(FlashPartNamed("29LV160T"));
//   mmio_read32(flash.base());
#pragma once

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "firmware/boot.h"
#include "firmware/from/flashrom.h"
#include "platform/mmio.h"
#include "sim/flash.h"
#include "sim/flash_parts.h"

namespace varix::test {

class DeviceWindow {
 public:
  DeviceWindow(mmio::Device& device, size_t size) : size_(size) {
    void* base = mmap(nullptr, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    EXPECT_NE(base, MAP_FAILED);
    base_ = static_cast<char*>(base);
    mmio::map_window(base_, size, &device, 0);
  }
  ~DeviceWindow() {
    mmio::unmap_window(base_);
    munmap(base_, size_);
  }
  DeviceWindow(const DeviceWindow&) = delete;
  DeviceWindow& operator=(const DeviceWindow&) = delete;
  char* base() const { return base_; }

 private:
  size_t size_;
  char* base_ = nullptr;
};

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
  }

  char* base() const { return window_.base(); }
  uint32_t size() const { return static_cast<uint32_t>(array_.size()); }
  sim::FlashModel& model() { return model_; }
  // Bus writes through the window so far.
  unsigned writes() const { return spy_.writes; }
  // The bus image, as the host reads it in array mode.
  uint8_t* array() { return array_.data(); }
  uint32_t word(uint32_t offset) const {
    uint32_t value = 0;
    std::memcpy(&value, array_.data() + offset, sizeof value);
    return value;
  }
  void set_word(uint32_t offset, uint32_t value) { std::memcpy(array_.data() + offset, &value, sizeof value); }

 private:
  struct Spy final : mmio::Device {
    explicit Spy(sim::FlashModel& model) : model(model) {}
    uint32_t read(uint64_t offset, unsigned width) override { return model.read(offset, width); }
    void write(uint64_t offset, unsigned width, uint32_t value) override {
      ++writes;
      model.write(offset, width, value);
    }
    sim::FlashModel& model;
    unsigned writes = 0;
  };

  sim::FlashPart part_;
  sim::FlashState state_{};
  std::vector<uint8_t> array_;
  sim::FlashModel model_;
  Spy spy_{model_};
  DeviceWindow window_{spy_, array_.size()};
};

// The flash driver on a window.
inline flashcookie_t OpenFlash(const void* window) {
  return _sbd_fromopen(reinterpret_cast<uintptr_t>(window));
}

// Points the message buffer at a buffer of its own for a scope.
class MessageBuffer {
 public:
  MessageBuffer() : text_(VARIX_MSGBUFFER_SIZE, '\0') { MsgBuffer = text_.data(); }
  ~MessageBuffer() { MsgBuffer = nullptr; }
  MessageBuffer(const MessageBuffer&) = delete;
  MessageBuffer& operator=(const MessageBuffer&) = delete;
  char* data() { return text_.data(); }
  std::string text() const { return text_.c_str(); }

 private:
  std::string text_;
};

}  // namespace varix::test

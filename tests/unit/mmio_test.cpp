/*
 * Checks that the mmio_read and mmio_write functions hand an access to a device when its address
 * lies in a mapped window and touch plain memory otherwise. The fixture tests put one window over
 * reserved address space and compare what Recorder logged with the expected offsets, widths and
 * values. The registry tests lay windows over readable memory instead, so that an address whose
 * window is gone still yields a value. Every window is removed from the registry before its pages
 * go back with munmap.
 */
#include "platform/mmio.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

// Records every access and answers reads with offset + width.
class Recorder final : public varix::mmio::Device {
 public:
  struct Access {
    bool write;
    uint64_t offset;
    unsigned width;
    uint32_t value;
    // Lets a test compare a whole log, order included, with one vector comparison.
    bool operator==(const Access&) const = default;
  };
  uint32_t read(uint64_t offset, unsigned width) override {
    // Reads are logged with value 0, so expected lists must carry 0 there too.
    accesses.push_back({false, offset, width, 0});
    // The answer depends on both arguments, so a wrong offset or width shows in the value: offset
    // 0x1010 at width 2 gives 0x1012.
    return static_cast<uint32_t>(offset + width);
  }
  void write(uint64_t offset, unsigned width, uint32_t value) override {
    accesses.push_back({true, offset, width, value});
  }
  std::vector<Access> accesses;
};

class Mmio : public ::testing::Test {
 protected:
  void SetUp() override {
    // This style runs the test binary anew for a death test, so the child goes through SetUp
    // itself.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // With PROT_NONE an access that bypassed the device would fault instead of quietly reading
    // memory.
    void* reserved = mmap(nullptr, kSize, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(reserved, MAP_FAILED);
    window_ = static_cast<uint8_t*>(reserved);
    // 0x1000 is the device offset of the window's first byte, so window_ + 3 arrives as 0x1003.
    varix::mmio::map_window(window_, kSize, &device_, 0x1000);
  }
  void TearDown() override {
    // Unmapping an address where no window starts aborts, so each fixture test has to end with a
    // window at window_.
    varix::mmio::unmap_window(window_);
    munmap(window_, kSize);
  }

  static constexpr size_t kSize = 8192;
  uint8_t* window_ = nullptr;
  Recorder device_;
};

TEST_F(Mmio, AccessesInsideAWindowReachItsDeviceAtTheirOffset) {
  // The sum 0x1004 is cut to the 8 bits that are read, leaving 0x04.
  EXPECT_EQ(mmio_read8(window_ + 3), (0x1000u + 3 + 1) & 0xFF);
  EXPECT_EQ(mmio_read16(window_ + 0x10), 0x1010u + 2);
  // The last four bytes of the window: offset 0x2FFC plus width 4 gives 0x3000.
  EXPECT_EQ(mmio_read32(window_ + kSize - 4), 0x1000u + kSize - 4 + 4);
  mmio_write8(window_ + 1, 0xAB);
  mmio_write16(window_ + 2, 0xBEEF);
  mmio_write32(window_ + 8, 0x12345678);
  const std::vector<Recorder::Access> expected = {
      {false, 0x1003, 1, 0},           {false, 0x1010, 2, 0},
      {false, 0x1000 + kSize - 4, 4, 0}, {true, 0x1001, 1, 0xAB},
      {true, 0x1002, 2, 0xBEEF},       {true, 0x1008, 4, 0x12345678},
  };
  EXPECT_EQ(device_.accesses, expected);
}

TEST_F(Mmio, OtherAddressesArePlainAccesses) {
  alignas(4) uint8_t memory[8] = {};
  mmio_write32(memory, 0x04030201);
  mmio_write16(memory + 4, 0x0605);
  mmio_write8(memory + 6, 0x07);
  EXPECT_EQ(mmio_read8(memory + 1), 0x02);
  EXPECT_EQ(mmio_read16(memory + 2), 0x0403);
  // The bytes are now 01 to 07 and an untouched 00, which little-endian order makes the top byte.
  EXPECT_EQ(mmio_read32(memory + 4), 0x00070605u);
  EXPECT_TRUE(device_.accesses.empty());
}

TEST_F(Mmio, WindowsCanBeRemovedAndReused) {
  Recorder other;
  varix::mmio::unmap_window(window_);
  // The new window is half as long and starts at offset 0, so the read at 7 returns 7 + 1.
  varix::mmio::map_window(window_, 4096, &other, 0);
  EXPECT_EQ(mmio_read8(window_ + 7), 8u);
  EXPECT_EQ(other.accesses.size(), 1u);
  EXPECT_TRUE(device_.accesses.empty());
  varix::mmio::unmap_window(window_);
  // Puts back the window that TearDown unmaps.
  varix::mmio::map_window(window_, kSize, &device_, 0x1000);
}

// Many windows, mapped and unmapped out of address order: each access
// reaches the window that holds it, and the gaps between them stay memory.
TEST(MmioRegistry, EachOfManyWindowsAnswersForItselfAndGapsStayPlain) {
  constexpr size_t kPage = 4096;
  constexpr size_t kCount = 24;
  void* memory = mmap(nullptr, 2 * kCount * kPage, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(memory, MAP_FAILED);
  auto* base = static_cast<uint8_t*>(memory);
  // Windows at the even pages, mapped in a scrambled order; odd pages are gaps.
  std::vector<Recorder> devices(kCount);
  auto window = [&](size_t i) { return base + 2 * i * kPage; };
  for (size_t k = 0; k < kCount; ++k) {
    // 7 and 24 have no common factor, so this visits each index once: 0, 7, 14, 21, 4 and so on.
    const size_t i = (k * 7) % kCount;
    // The index in the upper half of the offset identifies the window that answered: window 3 read
    // at 8 gives 0x3000C.
    varix::mmio::map_window(window(i), kPage, &devices[i], i << 16);
  }
  base[kPage + 5] = 0x5A;
  for (size_t i = 0; i < kCount; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(mmio_read32(window(i) + 8), (i << 16) + 8 + 4);
    EXPECT_EQ(devices[i].accesses.size(), 1u);
  }
  EXPECT_EQ(mmio_read8(base + kPage + 5), 0x5A);
  // Every third window goes; its page is memory again, the others stay.
  for (size_t i = 0; i < kCount; i += 3) varix::mmio::unmap_window(window(i));
  for (size_t i = 0; i < kCount; ++i) {
    SCOPED_TRACE(i);
    const uint32_t value = mmio_read32(window(i));
    // Removed windows read 0 because anonymous pages start zeroed and nothing was written to them.
    EXPECT_EQ(value, i % 3 == 0 ? 0u : (i << 16) + 4);
  }
  for (size_t i = 0; i < kCount; ++i)
    if (i % 3 != 0) varix::mmio::unmap_window(window(i));
  munmap(memory, 2 * kCount * kPage);
}

// Windows come and go while other threads access theirs: an access sees a
// window whole, as it was before or after a change, never the base of one
// window with the device of the next that takes its slot.
TEST(MmioRegistry, AnAccessNeverMixesTwoWindowsOfOneSlot) {
  class Tagged final : public varix::mmio::Device {
   public:
    explicit Tagged(uint32_t tag) : tag_(tag) {}
    uint32_t read(uint64_t offset, unsigned) override {
      return tag_ | static_cast<uint32_t>(offset);
    }
    void write(uint64_t, unsigned, uint32_t) override {}

   private:
    const uint32_t tag_;
  };
  // Plain memory, so that an access while no window is there reads 0.
  constexpr size_t kWindow = 4096;
  void* memory =
      mmap(nullptr, 2 * kWindow, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(memory, MAP_FAILED);
  auto* first = static_cast<uint8_t*>(memory);
  uint8_t* second = first + kWindow;
  Tagged first_device(0xA0000000), second_device(0xB0000000);

  std::atomic<bool> done{false};
  std::thread remapper([&] {
    // Each round ends with both windows unmapped, so once the thread is joined the pages can be
    // released.
    while (!done.load(std::memory_order_relaxed)) {
      varix::mmio::map_window(first, kWindow, &first_device, 0);
      varix::mmio::unmap_window(first);
      varix::mmio::map_window(second, kWindow, &second_device, 0);
      varix::mmio::unmap_window(second);
    }
  });
  size_t mixed = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
  while (std::chrono::steady_clock::now() < until) {
    for (int i = 0; i < 1000; ++i) {
      const uint32_t value = mmio_read32(first + 0x100);
      // 0 means no window was there and 0xA0000100 is the first device's tag with offset 0x100.
      // The second device answering at the first base would give 0xB0000100.
      if (value != 0 && value != 0xA0000100) ++mixed;
    }
  }
  done.store(true);
  remapper.join();
  EXPECT_EQ(mixed, 0u);
  munmap(memory, 2 * kWindow);
}

TEST_F(Mmio, FaultsAbortWithAMessage) {
  // Two of the four bytes lie before the window. The address is misaligned as well, yet the edge
  // message is the one expected.
  EXPECT_DEATH(mmio_read32(window_ - 2), "crosses the edge");
  EXPECT_DEATH(mmio_write16(window_ + kSize - 1, 0), "crosses the edge");
  EXPECT_DEATH(mmio_read32(window_ + 2), "misaligned");
  EXPECT_DEATH(varix::mmio::map_window(window_ + 4096, 4096, &device_, 0), "overlaps");
  // The address is inside the window but not its start, and only the start identifies a window for
  // removal.
  EXPECT_DEATH(varix::mmio::unmap_window(window_ + 4096), "no device window");
}

}  // namespace

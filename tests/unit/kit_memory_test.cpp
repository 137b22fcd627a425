// Physical memory through the kit: card RAM, device windows, host buffers.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "platform/kit/kit.h"
#include "platform/mmio.h"
#include "sim/machine.h"
#include "test_env.h"

namespace {

using varix::sim::Card;

constexpr uint32_t K = 1024;
constexpr uint32_t M = 1024 * K;
// Card 0 (GT-64115, 4 M RAM) and card 1 (TX49, 16 M RAM).
constexpr uint64_t kGtRam = 0x80000000;
constexpr uint64_t kGtCs20 = kGtRam + 32 * M;
constexpr uint64_t kGtBridge = kGtRam + 80 * M;
constexpr uint64_t kTxRam = 0x88000000;
constexpr uint64_t kTxRegisters = kTxRam + 16 * M;

class KitMemory : public ::testing::Test {
 protected:
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ASSERT_EQ(KS_openDriver(), KS_OK);
  }

  static uint8_t* Map(uint64_t physical, uint32_t size) {
    void* user = nullptr;
    void* kernel = nullptr;
    EXPECT_EQ(KS_mapPhysMem(&user, &kernel, physical, size, 0x405), KS_OK) << std::hex << physical;
    EXPECT_EQ(user, kernel);
    return static_cast<uint8_t*>(user);
  }

  static Card& card(size_t i) { return varix::sim::Machine::Process()->card(i); }

  varix::test::ScopedEnv sim_{"VARIX_SIM", "gt64115;tx49"};
};

// The offsets stay clear of the mailbox and the tables that the card's
// software keeps in the low 2 M.
TEST_F(KitMemory, CardRamIsSharedMemoryZeroAtPowerOn) {
  constexpr uint32_t kFree = 0x3F0000;
  uint8_t* first = Map(kGtRam, 4 * M);
  uint8_t* second = Map(kGtRam + kFree, 64 * K);
  for (uint32_t offset : {kFree, kFree + 64 * K - 1, 4 * M - 4}) EXPECT_EQ(first[offset], 0) << offset;

  first[kFree] = 0xA5;  // plain stores: RAM is no device window
  EXPECT_EQ(second[0], 0xA5);
  second[100] = 0x5A;
  EXPECT_EQ(first[kFree + 100], 0x5A);
  EXPECT_EQ(card(0).ram()[kFree], 0xA5);
  card(0).ram()[kFree + 1] = 7;
  EXPECT_EQ(second[1], 7);

  EXPECT_EQ(KS_unmapPhysMem(second), KS_OK);
  EXPECT_EQ(KS_unmapPhysMem(second), KSERROR_OBJECT_NOT_FOUND);
  EXPECT_EQ(KS_unmapPhysMem(first), KS_OK);

  uint8_t* tx_ram = Map(kTxRam + 0xF00000, 4096);
  EXPECT_EQ(tx_ram[0], 0);
  EXPECT_EQ(KS_unmapPhysMem(tx_ram), KS_OK);
}

// The host maps a TX49 card's RAM window whole; a card with 4 M of RAM
// reads zeros above it instead of faulting.
TEST(KitMemorySmallTx49, TheWholeRamWindowIsMemory) {
  varix::test::ScopedEnv sim{"VARIX_SIM", "tx49,ram=4M"};
  ASSERT_EQ(KS_openDriver(), KS_OK);
  void* user = nullptr;
  ASSERT_EQ(KS_mapPhysMem(&user, nullptr, 0x80000000, 16 * M, 0x405), KS_OK);
  auto* ram = static_cast<uint8_t*>(user);
  EXPECT_EQ(ram[5 * M], 0);
  ram[16 * M - 1] = 0x5A;
  EXPECT_EQ(ram[16 * M - 1], 0x5A);
  EXPECT_EQ(KS_unmapPhysMem(user), KS_OK);
}

TEST_F(KitMemory, DeviceWindowsFaultOnPlainAccessAndWorkThroughMmio) {
  uint8_t* regs = Map(kGtBridge, 4 * K);
  EXPECT_DEATH((void)*reinterpret_cast<volatile uint32_t*>(regs + 0xC3C), "");
  mmio_write32(regs + 0xC3C, 0x100);
  EXPECT_EQ(mmio_read32(regs + 0xC3C), 0x100u);
  EXPECT_EQ(card(0).reg(Card::Block::Bridge, 0xC3C), 0x100u);
  EXPECT_EQ(KS_unmapPhysMem(regs), KS_OK);

  uint8_t* tx = Map(kTxRegisters, 1 * M);
  EXPECT_DEATH((void)*reinterpret_cast<volatile uint16_t*>(tx + 0xFF524), "");
  mmio_write16(tx + 0xFF524, 4);
  EXPECT_EQ(mmio_read16(tx + 0xFF524), 4);
  EXPECT_EQ(KS_unmapPhysMem(tx), KS_OK);
}

// The default RAM window of a GT-64115 may be set to 16 M while the card
// carries 4 M: the rest of the SDRAM group is a window that reads 0.
TEST_F(KitMemory, RangesMixingRamAndDevicesMapPieceByPiece) {
  uint8_t* group = Map(kGtRam, 16 * M);
  group[4 * M - 1] = 9;
  EXPECT_EQ(group[4 * M - 1], 9);
  EXPECT_EQ(mmio_read32(group + 4 * M), 0u);
  mmio_write32(group + 4 * M, 0xFFFFFFFF);
  EXPECT_EQ(mmio_read32(group + 12 * M), 0u);
  EXPECT_EQ(KS_unmapPhysMem(group), KS_OK);

  // Unaligned base: the address keeps the offset within the page.
  uint8_t* epm = Map(kGtCs20 + 4 * M + 40, 8);
  EXPECT_EQ(mmio_read8(epm) & 0xF, 15);  // r5 BoardType of a 4 M card
  EXPECT_EQ(KS_unmapPhysMem(epm), KS_OK);
}

TEST_F(KitMemory, RangesOutsideEveryBarAreRefused) {
  void* user = nullptr;
  const uint64_t outside[] = {0x10000, kGtRam + 88 * M, kTxRam + 17 * M, 0x80000000 + 16 * 0x08000000ull};
  for (uint64_t physical : outside) {
    EXPECT_EQ(KS_mapPhysMem(&user, nullptr, physical, 4096, 0), KSERROR_NOT_MAPPED) << std::hex << physical;
  }
  // A range that would wrap past the end of the bus.
  EXPECT_EQ(KS_mapPhysMem(&user, nullptr, UINT64_MAX - 100, 4096, 0), KSERROR_NOT_MAPPED);
  // Half inside the bridge registers, half beyond.
  EXPECT_EQ(KS_mapPhysMem(&user, nullptr, kGtBridge, 8 * K, 0), KSERROR_NOT_MAPPED);
  EXPECT_EQ(KS_mapPhysMem(&user, nullptr, kGtBridge, 0, 0), KSERROR_BAD_PARAMETER);
}

TEST_F(KitMemory, AllocatedBuffersCopyByPhysicalAddress) {
  void* user = nullptr;
  void* kernel = nullptr;
  uint32_t physical = 0;
  ASSERT_EQ(KS_allocPhysMem(&user, &kernel, &physical, 16 * M, KS_PHYS_LOW), KS_OK);
  EXPECT_EQ(user, kernel);
  EXPECT_GE(physical, 0x01000000u);
  EXPECT_LT(physical, 0x02000000u);
  auto* bytes = static_cast<uint8_t*>(user);
  EXPECT_EQ(bytes[16 * M - 1], 0);
  for (int i = 0; i < 256; ++i) bytes[1000 + i] = static_cast<uint8_t>(i);

  std::vector<uint8_t> copy(256);
  ASSERT_EQ(KS_copyPhysMem(physical + 1000, copy.data(), 256, 0, 0), KS_OK);
  for (int i = 0; i < 256; ++i) ASSERT_EQ(copy[i], i);
  EXPECT_EQ(KS_copyPhysMem(physical + 16 * M - 8, copy.data(), 16, 0, 0), KSERROR_NOT_MAPPED);

  // The low pool is used up: the same request fails there and succeeds
  // anywhere else.
  void* second = nullptr;
  uint32_t second_physical = 0;
  EXPECT_EQ(KS_allocPhysMem(&second, nullptr, &second_physical, 16 * M, KS_PHYS_LOW), KSERROR_NO_MEMORY);
  ASSERT_EQ(KS_allocPhysMem(&second, nullptr, &second_physical, 16 * M, 5), KS_OK);
  EXPECT_GE(second_physical, 0x10000000u);

  EXPECT_EQ(KS_freePhysMem(user), KS_OK);
  EXPECT_EQ(KS_freePhysMem(user), KSERROR_OBJECT_NOT_FOUND);
  EXPECT_EQ(KS_copyPhysMem(physical + 1000, copy.data(), 16, 0, 0), KSERROR_NOT_MAPPED);
  ASSERT_EQ(KS_allocPhysMem(&user, nullptr, &physical, 4096, KS_PHYS_LOW), KS_OK);
  EXPECT_EQ(KS_freePhysMem(user), KS_OK);
  EXPECT_EQ(KS_freePhysMem(second), KS_OK);
  EXPECT_EQ(KS_allocPhysMem(&user, nullptr, &physical, 0, 0), KSERROR_BAD_PARAMETER);
}

TEST_F(KitMemory, CopiesFromCardRamAndReadsMemory) {
  std::memcpy(card(1).ram() + 0xF00000, "card", 4);
  char copy[4] = {};
  ASSERT_EQ(KS_copyPhysMem(static_cast<uint32_t>(kTxRam + 0xF00000), copy, 4, 0, 0), KS_OK);
  EXPECT_EQ(std::memcmp(copy, "card", 4), 0);

  char read[4] = {};
  EXPECT_EQ(KS_readMem(read, "host", 4), KS_OK);
  EXPECT_EQ(std::memcmp(read, "host", 4), 0);
  EXPECT_EQ(KS_readMem(nullptr, "host", 4), KSERROR_BAD_PARAMETER);
}

}  // namespace

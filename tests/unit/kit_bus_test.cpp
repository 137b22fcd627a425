// Bus data, configuration mechanism #1 and I/O ports of the simulated
// machine through the kit.
#include <gtest/gtest.h>

#include <cstring>

#include "platform/kit/kit.h"
#include "sim/machine.h"
#include "test_env.h"

namespace {

using varix::sim::Card;

// Checks one simulated three-card machine from several sides: headers read and written as whole
// structures, single registers reached by an address write followed by a data access, raw ports,
// and lookup by resource name. The fixture sets the machine description and opens the driver
// before each test body. Tests then cross-check the routes, so a value written through the ports
// must show up in the header and in the card's own register block. Port access has to be enabled
// first, while header calls work without it.
constexpr uint32_t M = 1024 * 1024;

// Card 0: GT-64115 at 0:3; card 1: TX49 at 0:12 with bank 0; card 2: a
// QUOR-140 with 16 M at 1:2.
class KitBus : public ::testing::Test {
 protected:
  // A fatal failure here makes gtest skip the test body, so no test runs on a driver that did not
  // open.
  void SetUp() override { ASSERT_EQ(KS_openDriver(), KS_OK); }

  static KSPciBusData Header(uint32_t bus, uint32_t slot) {
    KSPciBusData header{};
    // EXPECT, because gtest's ASSERT macros need a function returning void; after a failure the
    // caller still gets a header and goes on.
    EXPECT_EQ(KS_getBusData(&header, bus, slot, KS_BUS_PCI), KS_OK) << bus << ":" << slot;
    return header;
  }

  static uint32_t ConfigRead(uint32_t bus, uint32_t slot, uint32_t func, uint32_t offset) {
    // Bit 31 enables the cycle. Slot 12 shifted left by 11 is 0x6000, so bus 0, slot 12, register
    // 0x40 gives 0x80006040. The test must have enabled these ports beforehand.
    EXPECT_EQ(KS_outpd(0xCF8, 0x80000000 | bus << 16 | slot << 11 | func << 8 | offset), KS_OK);
    return KS_inpd(0xCFC);
  }

  // As a member this is constructed before SetUp runs, so the variable is already set when the
  // driver opens.
  varix::test::ScopedEnv sim_{"VARIX_SIM", "gt64115@0:3;tx49@0:12,bank=0;gt64115@1:2,board=quor140,ram=16M"};
};

TEST_F(KitBus, HeadersOfTheCards) {
  KSPciBusData gt = Header(0, 3);
  EXPECT_EQ(gt.vendorID, 0x11ab);
  EXPECT_EQ(gt.deviceID, 0x4611);
  EXPECT_EQ(gt.subVendorID, 0x5156);
  EXPECT_EQ(gt.subSystemID, 0x0201);
  EXPECT_EQ(gt.command & 0x6, 0x6);  // memory and master enabled
  EXPECT_EQ(gt.status, 0x0280);
  EXPECT_EQ(gt.headerType, 0);
  EXPECT_EQ(gt.baseClass, 0x06);
  EXPECT_EQ(gt.interruptPin, 1);
  // GT-64115 BARs: SDRAM groups, CS2/0, CS3/BOOT, registers, I/O.
  const uint32_t gt_bars[6] = {0x80000008, 0x81000008, 0x82000000, 0x84000000, 0x85000000, 0x1001};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(gt.pBaseAddresses[i], gt_bars[i]) << "BAR" << i;

  KSPciBusData tx = Header(0, 12);
  EXPECT_EQ(tx.vendorID, 0x102f);
  EXPECT_EQ(tx.deviceID, 0x0180);
  EXPECT_EQ(tx.subSystemID, 0x0601);
  EXPECT_EQ(tx.subVendorID, 0x5156);
  // The low bits are type flags, not address: 8 marks prefetchable memory and 1 marks I/O space,
  // so 0x1101 means ports from 0x1100.
  const uint32_t tx_bars[6] = {0, 0, 0x88000008, 0, 0x89000000, 0x1101};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(tx.pBaseAddresses[i], tx_bars[i]) << "BAR" << i;

  KSPciBusData third = Header(1, 2);
  EXPECT_EQ(third.subSystemID, 0x0301);
  // Inequality is not transitive, so all three pairs are compared.
  EXPECT_NE(gt.interruptLine, tx.interruptLine);
  EXPECT_NE(tx.interruptLine, third.interruptLine);
  EXPECT_NE(gt.interruptLine, third.interruptLine);
}

TEST_F(KitBus, AbsentSlotsAndBadArguments) {
  KSPciBusData header{};
  EXPECT_NE(KS_getBusData(&header, 0, 4, KS_BUS_PCI), KS_OK);
  EXPECT_NE(KS_getBusData(&header, 1, 3, KS_BUS_PCI), KS_OK);
  // The function number sits above the five slot bits: 3 | 1 << 5 is 0x23, slot 3 with function 1.
  EXPECT_NE(KS_getBusData(&header, 0, 3 | 1 << 5, KS_BUS_PCI), KS_OK);  // function 1
  EXPECT_EQ(KS_getBusData(&header, 0, 3, 4), KSERROR_BAD_PARAMETER);
  EXPECT_EQ(KS_getBusData(nullptr, 0, 3, KS_BUS_PCI), KSERROR_BAD_PARAMETER);
}

TEST_F(KitBus, SetBusDataWritesOnlyTheWritableParts) {
  KSPciBusData before = Header(0, 12);
  KSPciBusData changed = before;
  changed.vendorID = 0x1234;
  changed.subSystemID = 0x9999;
  changed.status = 0xFFFF;  // error bits clear on 1; none is set
  changed.interruptLine = 0x42;
  changed.latencyTimer = 0x20;
  changed.pBaseAddresses[2] = 0xFFFFFFFF;  // sizing: 16 M, prefetchable memory
  changed.pBaseAddresses[0] = 0xFFFFFFFF;  // unused BAR
  changed.pDeviceSpecific[0] = 0x5A;       // register 0x40
  // Read-only fields in the structure are dropped silently; the call still succeeds.
  ASSERT_EQ(KS_setBusData(&changed, 0, 12, KS_BUS_PCI), KS_OK);

  KSPciBusData after = Header(0, 12);
  EXPECT_EQ(after.vendorID, before.vendorID);
  EXPECT_EQ(after.subSystemID, before.subSystemID);
  EXPECT_EQ(after.status, before.status);
  EXPECT_EQ(after.interruptLine, 0x42);
  EXPECT_EQ(after.latencyTimer, 0x20);
  // 16 M - 1 is 0x00FFFFFF, so the inverted mask with the flag bit reads 0xFF000008.
  EXPECT_EQ(after.pBaseAddresses[2], ~(16 * M - 1) | 0x8);
  EXPECT_EQ(after.pBaseAddresses[0], 0u);
  EXPECT_EQ(after.pDeviceSpecific[0], 0x5A);

  // Sizing overwrote the base address, so the saved header goes back; comparing the whole
  // structure also covers fields not checked singly above.
  ASSERT_EQ(KS_setBusData(&before, 0, 12, KS_BUS_PCI), KS_OK);
  KSPciBusData restored = Header(0, 12);
  EXPECT_EQ(std::memcmp(&restored, &before, sizeof before), 0);
}

TEST_F(KitBus, ConfigurationMechanismOneThroughThePorts) {
  ASSERT_EQ(KS_enableIoRange(0xCF8, 2, 0x40400), KS_OK);

  // Register 0x40 of the TX49 at bus 0, slot 12.
  ASSERT_EQ(KS_outpd(0xCF8, 0x80006040), KS_OK);
  EXPECT_EQ(KS_inpd(0xCF8), 0x80006040u);
  EXPECT_EQ(KS_inpd(0xCFC), 0u);
  ASSERT_EQ(KS_outpd(0xCFC, 0x12345678), KS_OK);
  // This latches the same address again, which the closing write of 0 to the data port relies on.
  EXPECT_EQ(ConfigRead(0, 12, 0, 0x40), 0x12345678u);
  EXPECT_EQ(Header(0, 12).pDeviceSpecific[0], 0x78);
  EXPECT_EQ(varix::sim::Machine::Process()->card(1).reg(Card::Block::Config, 0x40), 0x12345678u);
  ASSERT_EQ(KS_outpd(0xCFC, 0), KS_OK);

  // The device id fills the upper half and the vendor id the lower: 0x4611 and 0x11ab.
  EXPECT_EQ(ConfigRead(0, 3, 0, 0x00), 0x461111abu);
  EXPECT_EQ(ConfigRead(1, 2, 0, 0x2C), 0x03015156u);
  EXPECT_EQ(ConfigRead(0, 12, 0, 0x00), 0x0180102fu);
  // Nothing answers an empty slot, another function, or a cycle without
  // the enable bit.
  EXPECT_EQ(ConfigRead(0, 5, 0, 0x00), 0xFFFFFFFFu);
  EXPECT_EQ(ConfigRead(0, 3, 1, 0x00), 0xFFFFFFFFu);
  // 0x1800 is slot 3, which is occupied, so only the missing bit 31 explains the all-ones answer.
  ASSERT_EQ(KS_outpd(0xCF8, 0x00001800), KS_OK);
  EXPECT_EQ(KS_inpd(0xCFC), 0xFFFFFFFFu);
}

TEST_F(KitBus, PortsWorkOnlyInsideEnabledRanges) {
  // Masks off the BAR's flag bits: 0x1101 becomes 0x1100.
  const uint32_t board = Header(0, 12).pBaseAddresses[5] & ~3u;
  EXPECT_EQ(KS_inpb(board + 8), 0xFF);
  EXPECT_EQ(KS_outpb(board + 8, 2), KSERROR_PORT_NOT_ENABLED);

  ASSERT_EQ(KS_enableIoRange(board, 256, 0x40405), KS_OK);
  // Still 0, so the refused write of 2 above never reached the register.
  EXPECT_EQ(KS_inpb(board + 8), 0);  // bank=0
  EXPECT_EQ(KS_outpb(board + 8, 2), KS_OK);
  EXPECT_EQ(KS_inpb(board + 8), 2);
  EXPECT_EQ(KS_outpb(board + 256, 1), KSERROR_PORT_NOT_ENABLED);
  EXPECT_EQ(KS_inpb(board + 256), 0xFF);
  // Four bytes from offset 254 cover 254 to 257; two lie outside, and the whole read yields ones.
  EXPECT_EQ(KS_inpd(board + 254), 0xFFFFFFFFu);  // reaches past the range
  EXPECT_EQ(KS_outpb(0xCF7, 0), KSERROR_PORT_NOT_ENABLED);
  // Two ports from 0xFFFF would run past the 16-bit port space.
  EXPECT_EQ(KS_enableIoRange(0xFFFF, 2, KS_IO_BYTE_PORTS), KSERROR_BAD_PARAMETER);
  EXPECT_EQ(KS_enableIoRange(0x100, 0, KS_IO_BYTE_PORTS), KSERROR_BAD_PARAMETER);
}

TEST_F(KitBus, ResourceNamesFindTheFirstCardWithTheirIds) {
  KSResourceInfoEx info{};
  EXPECT_EQ(KS_getResourceInfoEx("PCI\\VEN_11AB&DEV_4611&SUBSYS_02015156\\0", &info), KS_OK);
  EXPECT_EQ(KS_getResourceInfoEx("PCI\\VEN_102F&DEV_0180&SUBSYS_06015156\\0", &info), KS_OK);
  EXPECT_EQ(KS_getResourceInfoEx("PCI\\VEN_11ab&DEV_4611&SUBSYS_03015156\\0", &info), KS_OK);
  // Both halves exist, but on different cards; one card must match all the ids.
  EXPECT_EQ(KS_getResourceInfoEx("PCI\\VEN_11AB&DEV_4611&SUBSYS_06015156\\0", &info),
            KSERROR_DEVICE_NOT_FOUND);
  // The first entry differs from a valid name only in lacking the literal backslash and zero at
  // its end.
  for (const char* bad : {"PCI\\VEN_11AB&DEV_4611&SUBSYS_02015156", "PCI\\VEN_11AB&DEV_4611",
                          "PCI\\VEN_11AG&DEV_4611&SUBSYS_02015156\\0", ""}) {
    EXPECT_EQ(KS_getResourceInfoEx(bad, &info), KSERROR_BAD_PARAMETER) << bad;
  }
}

TEST_F(KitBus, EveryCodeHasAText) {
  for (Error code = KS_OK; code <= KSERROR_SYSTEM; ++code) {
    const char* text = nullptr;
    EXPECT_EQ(KS_getErrorString(code, &text, 0), KS_OK) << code;
    // Fatal, since strlen on a null pointer would crash the test.
    ASSERT_NE(text, nullptr);
    EXPECT_GT(std::strlen(text), 4u);
  }
  const char* text = nullptr;
  // An unknown code fails, yet the text pointer is still set.
  EXPECT_EQ(KS_getErrorString(999, &text, 0), KSERROR_BAD_PARAMETER);
  EXPECT_STREQ(text, "Unknown error");
}

}  // namespace

// The card's windows on simulated cards: the default windows of both
// bridges, the checks of GT-64115 windows and their reports, the flash and
// EPROM switch, the bridge programming, and the configuration space.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "card/board.h"
#include "card/epm.h"
#include "card/quorio.h"
#include "hw/registers.h"
#include "controller/quorsrvr.h"
#include "card/reports.h"
#include "platform/kit/kit.h"
#include "platform/mmio.h"
#include "sim/machine.h"
#include "kit_text.h"
#include "test_env.h"
#include "varix/varix.h"

namespace {

using varix::test::KitText;
using varix::test::MsgBoxCapture;
using varix::test::MsgRecord;
using varix::test::ScopedEnv;

constexpr uint32_t M = 1024 * 1024;

// A searched machine; every card is closed at the end.
class Machine {
 public:
  // env_ is set in the initialiser list, so VARIX_SIM already holds the description when the body
  // searches. The count is dropped because the tests reach cards by number.
  explicit Machine(const char* description) : env_("VARIX_SIM", description) {
    int found = 0;
    varix::controller::FindControllerCards(&found);
  }
  // The body runs before env_ is destroyed, so the cards are closed while VARIX_SIM still
  // describes their machine.
  ~Machine() { qv_CloseMiniPortDriver(-1); }
  // The number may lie past the cards found: some tests take card(1) of a one-card machine to get
  // an object without a card.
  PciCard& card(int number) { return *VarixCard[number]; }

 private:
  ScopedEnv env_;
};

// The window must be mapped first, because the offset is added to whatever pApp holds. The cast to
// char* makes the offset count bytes.
volatile void* Reg(PciCard& card, int window, uint32_t offset) {
  return static_cast<char*>(card.K5Devices.pApp[window]) + offset;
}

// Goes through the mapped register window, so GT64115NdxINTREGMEM has to be open before this or
// SetBridge is called.
uint32_t Bridge(PciCard& card, uint32_t offset) {
  return mmio_read32(Reg(card, GT64115NdxINTREGMEM, offset));
}

void SetBridge(PciCard& card, uint32_t offset, uint32_t value) {
  mmio_write32(Reg(card, GT64115NdxINTREGMEM, offset), value);
}

const MsgRecord kCode35{"box", "Varix error message",
                        "Initialisation Error [35]!\n\n - Error - 1 when mapping physical memory!"};

// The letter tells the two refusals apart: the tests expect 'A' for an absent window and 'B' for a
// refused or bankless one. The base is printed as eight upper-case digits, so 0x1C000000 reads
// "1C000000 h".
MsgRecord AdditionalInformation(char which, const char* device, uint32_t base) {
  char text[128];
  std::snprintf(text, sizeof text, "%s BaseAdress: %08X h", device, base);
  return {"box", std::string("Additional Error information (") + which + "):", text};
}

TEST(Windows, GtDefaultWindowsAndBridgeProgramming) {
  Machine machine("gt64115");
  PciCard& card = machine.card(0);
  ASSERT_EQ(card.MapDefaultPhysMem(), 0);
  for (int i = 0; i < kLogicalDevices; ++i) {
    // These three are the default set on this bridge. The loop also checks that the remaining
    // entries stay null, so opening one more window by default would fail here.
    const bool open = i == GT64115NdxINTREGMEM || i == GT64115NdxEPM || i == GT64115NdxSCS0;
    EXPECT_EQ(card.K5Devices.pApp[i] != nullptr, open) << i;
    EXPECT_EQ(card.K5Devices.pSys[i] != nullptr, open) << i;
  }
  EXPECT_EQ(card.GetDevSizeRAM(), 4 * M);
  EXPECT_EQ(card.EpromAndFlashSwitchDone, 1);

  const struct {
    uint32_t offset, value;
  } programmed[] = {{0xC04, 0xFFFF},     {0xC48, 0},          {0xC4C, 0x1000000},
                    {0xC50, 0x1C000000}, {0xC54, 0x1F000000}, {0xC00, 1}};
  // Read back through the register window that MapDefaultPhysMem opened itself; the test maps
  // nothing beforehand.
  for (const auto& r : programmed) EXPECT_EQ(Bridge(card, r.offset), r.value) << std::hex << r.offset;
  // On this bridge the flag pointer stays on the object's own word, whereas TX49 moves it into a
  // mapped window.
  EXPECT_EQ(card.irflag1, &card.irflag1_);

  // A window opens once: the second request answers the recorded address.
  void* again = nullptr;
  EXPECT_EQ(card.MapPhysMem(GT64115NdxSCS0, &again), 0);
  EXPECT_EQ(again, card.K5Devices.pApp[GT64115NdxSCS0]);
  EXPECT_EQ(card.MapDefaultPhysMem(), 0);
  EXPECT_EQ(card.GetAppPointer(GT64115NdxSCS0), again);
}

TEST(Windows, GtBankSizesComeFromTheBankRegisters) {
  Machine machine("gt64115");
  PciCard& card = machine.card(0);
  // The sizes are read from bridge registers, so the answer is 0 until their window is mapped,
  // even for a group that has a bank.
  EXPECT_EQ(card.GT64115GetSizeOfAddrSpace(GT64115NdxSCS10), 0u);  // registers not mapped
  ASSERT_EQ(card.MapPhysMem(GT64115NdxINTREGMEM, nullptr), 0);
  EXPECT_EQ(card.GT64115GetSizeOfAddrSpace(GT64115NdxSCS10), 4 * M);
  EXPECT_EQ(card.GT64115GetSizeOfAddrSpace(GT64115NdxSCS32), 0u);
  EXPECT_EQ(card.GT64115GetSizeOfAddrSpace(GT64115NdxCS20), 32 * M);
  EXPECT_EQ(card.GT64115GetSizeOfAddrSpace(GT64115NdxCS3BOOT), 16 * M);
  EXPECT_EQ(card.GT64115GetSizeOfAddrSpace(GT64115NdxIntMem), 0u);
  // The size answered is 0x1000 above the value written: 0x1FFF000 + 0x1000 = 0x2000000, which is
  // 32M.
  SetBridge(card, gt64115::kBankSize0 + 8, 0x1FFF000);
  EXPECT_EQ(card.GT64115GetSizeOfAddrSpace(GT64115NdxCS20), 0x2000000u);
}

TEST(Windows, EpmBoardTypeDecidesTheSharedRamSize) {
  Machine machine("gt64115");
  PciCard& card = machine.card(0);
  ASSERT_EQ(card.MapPhysMem(GT64115NdxINTREGMEM, nullptr), 0);
  ASSERT_EQ(card.MapPhysMem(GT64115NdxEPM, nullptr), 0);
  EXPECT_EQ(epm::Read(card.K5Devices.pApp[GT64115NdxEPM], epm::BoardType), 15);
  // Types 13 and 14 mean 16M, 12 and 15 mean 4M. The order alternates the sizes, so a size left
  // over from the previous round cannot pass for the right one.
  const struct {
    uint8_t boardType;
    uint32_t size;
  } cases[] = {{13, 16 * M}, {12, 4 * M}, {14, 16 * M}, {15, 4 * M}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.boardType);
    constexpr uint32_t kBoardTypeRegister = 40;  // r5
    // Sets the register in the simulated machine directly; the read below then confirms that the
    // change shows through the mapped window.
    varix::sim::Machine::Process()->card(0).set_reg(varix::sim::Card::Block::Epm,
                                                    kBoardTypeRegister, c.boardType);
    ASSERT_EQ(epm::Read(card.K5Devices.pApp[GT64115NdxEPM], epm::BoardType), c.boardType);
    // Unmapped first: a mapped RAM window keeps the size it was mapped with.
    ASSERT_EQ(card.UnMapPhysMem(), 0);
    // Besides choosing the size, this reopens the EPM window, which the next round needs for its
    // read of the board type.
    EXPECT_EQ(card.MapDefaultPhysMem(), 0);
    EXPECT_EQ(card.GetDevSizeRAM(), c.size);
  }
}

TEST(Windows, SixteenMegabyteBoardMapsA16MWindow) {
  Machine machine("gt64115,ram=16M");
  PciCard& card = machine.card(0);
  ASSERT_EQ(card.MapDefaultPhysMem(), 0);
  ASSERT_EQ(card.GetDevSizeRAM(), 16 * M);
  // The whole window is card RAM of the process.
  char* ram = static_cast<char*>(card.K5Devices.pApp[GT64115NdxSCS0]);
  // Index 16M - 1 is the last byte of the window, so the access would run past a mapping of just
  // 4M.
  ram[16 * M - 1] = 0x5A;
  EXPECT_EQ(ram[16 * M - 1], 0x5A);
}

// A RAM window that an application mapped before the board type was read
// keeps its size, so that nothing bounded by that size reaches past the
// mapping.
TEST(Windows, AMappedRamWindowKeepsItsSize) {
  Machine machine("gt64115,ram=16M");
  PciCard& card = machine.card(0);
  ASSERT_EQ(card.MapPhysMem(GT64115NdxINTREGMEM, nullptr), 0);
  void* ram = nullptr;
  // The EPM window is still closed here, so the board type is unknown and the RAM opens with 4M
  // although the board carries 16M.
  ASSERT_EQ(card.MapPhysMem(GT64115NdxSCS0, &ram), 0);
  const uint32_t mapped = card.GetDevSizeRAM();
  ASSERT_EQ(mapped, 4 * M);
  // This opens the EPM window too, so the 16M board type can now be read, yet neither the size nor
  // the address of the open RAM window may change.
  ASSERT_EQ(card.MapDefaultPhysMem(), 0);
  EXPECT_EQ(card.GetDevSizeRAM(), mapped);
  EXPECT_EQ(card.K5Devices.pApp[GT64115NdxSCS0], ram);
}

TEST(Windows, RefusedOrBanklessGtWindowReports35Twice) {
  Machine machine("gt64115");
  PciCard& card = machine.card(0);
  ASSERT_EQ(card.MapPhysMem(GT64115NdxINTREGMEM, nullptr), 0);
  const struct {
    // The bit is not the window number: bit 8 refuses window 0 and bit 0 refuses window 8. The
    // last case sets no bit and fails for its missing bank alone.
    uint32_t refusal;  // 0xC3C
    int window;
    const char* device;
  } cases[] = {
      {1u << 8, GT64115NdxSCS0, "DevGroup: 0 LogDevNdx: 0"},
      {1u << 0, GT64115NdxBOOTCS, "DevGroup: 3 LogDevNdx: 8"},
      {1u << 27, GT64115NdxEPM, "DevGroup: 2 LogDevNdx: 13"},
      {0, GT64115NdxSCS2, "DevGroup: 1 LogDevNdx: 2"},  // its group has no bank
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.window);
    SetBridge(card, gt64115::kWindowRefusal, c.refusal);
    // A fresh capture for each case, so the two records compared below belong to this one request.
    MsgBoxCapture capture;
    // Starts non-null, so the null check below proves that the failing call cleared it.
    void* address = &card;
    EXPECT_EQ(card.MapPhysMem(c.window, &address), 35);
    EXPECT_EQ(address, nullptr);
    EXPECT_EQ(card.K5Devices.pApp[c.window], nullptr);
    // The report gives the base of the window's device group, so the group is looked up first
    // rather than passing the window number.
    const uint32_t base = card.GetBaseAddress(static_cast<int>(card.K5Devices.DevGroup[c.window]));
    EXPECT_EQ(capture.records(),
              (std::vector<MsgRecord>{kCode35, AdditionalInformation('B', c.device, base)}));
  }
  // Nothing was recorded, so the window opens once it is let through.
  SetBridge(card, gt64115::kWindowRefusal, 0);
  EXPECT_EQ(card.MapPhysMem(GT64115NdxEPM, nullptr), 0);
}

TEST(Windows, AbsentWindowReports35WithTheFirstInformation) {
  Machine machine("tx49");
  struct Case {
    PciCard* card;
    int window;
    const char* device;
  };
  // Neither case has a base address to report, hence the 0 in the expected text. One lacks a card,
  // the other has a card whose bridge does not set up that window.
  const Case cases[] = {
      {&machine.card(1), 0, "DevGroup: 0 LogDevNdx: 0"},  // an object without a card
      {&machine.card(0), TX49Ndx512M, "DevGroup: 0 LogDevNdx: 2"},  // not set up on TX49
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.window);
    MsgBoxCapture capture;
    void* address = &capture;
    EXPECT_EQ(c.card->MapPhysMem(c.window, &address), 35);
    EXPECT_EQ(address, nullptr);
    EXPECT_EQ(capture.records(),
              (std::vector<MsgRecord>{kCode35, AdditionalInformation('A', c.device, 0)}));
  }
  // Without a card the default mapping answers 1, not the 35 that a single window request gives.
  EXPECT_EQ(machine.card(1).MapDefaultPhysMem(), 1);
}

TEST(Windows, DeviceIndexOutsideTheTableIsRefusedSilently) {
  Machine machine("gt64115");
  PciCard& card = machine.card(0);
  MsgBoxCapture capture;
  // One below the table, one past its end, and a value far outside it: 1 << 30 times a four-byte
  // element is 2^32, which would wrap to 0 in 32-bit arithmetic.
  for (int index : {-1, kLogicalDevices, 1 << 30}) {
    SCOPED_TRACE(index);
    void* address = &card;
    EXPECT_EQ(card.MapPhysMem(index, &address), 35);
    EXPECT_EQ(address, nullptr);
    // Set again because the call above cleared it; otherwise the check after MapIO would pass
    // without MapIO doing anything.
    address = &card;
    EXPECT_EQ(card.MapIO(index, &address), 35);
    EXPECT_EQ(address, nullptr);
  }
  // The capture was made before the loop, so this covers both calls for the three indexes.
  EXPECT_TRUE(capture.records().empty());
}

TEST(Windows, BootDeviceParametersPlaceFlashAndEpromOnce) {
  Machine machine("gt64115;gt64115");
  // Setting 0x00200000 exchanges the two places: flash moves from CS20 at 8M to CS3BOOT at 12M,
  // and the EPROM goes the other way.
  const struct {
    uint32_t params;  // 0x46C
    uint32_t flashGroup, flashOffset, epromGroup, epromOffset;
  } cases[] = {
      {0x00200000, GT64115NdxCS3BOOT, 12 * M, GT64115NdxCS20, 8 * M},
      {0, GT64115NdxCS20, 8 * M, GT64115NdxCS3BOOT, 12 * M},
  };
  // Each case takes a card of its own, because the placement happens once per card and a second
  // case on the same card would see the first result.
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    PciCard& card = machine.card(i);
    ASSERT_EQ(card.MapPhysMem(GT64115NdxINTREGMEM, nullptr), 0);
    // Opening the register window alone leaves the switch undone, which is what lets the
    // parameters be set before the next mapping.
    EXPECT_EQ(card.EpromAndFlashSwitchDone, 0);
    SetBridge(card, gt64115::kBootDeviceParams, cases[i].params);
    ASSERT_EQ(card.MapPhysMem(GT64115NdxEPM, nullptr), 0);
    // A later change of the parameters moves nothing.
    SetBridge(card, gt64115::kBootDeviceParams, cases[i].params ^ 0x00300000);
    ASSERT_EQ(card.MapPhysMem(GT64115NdxSCS0, nullptr), 0);
    EXPECT_EQ(card.K5Devices.DevGroup[GT64115NdxFLASH], cases[i].flashGroup);
    EXPECT_EQ(card.K5Devices.DevOffset[GT64115NdxFLASH], cases[i].flashOffset);
    EXPECT_EQ(card.K5Devices.DevGroup[GT64115NdxEPROM], cases[i].epromGroup);
    EXPECT_EQ(card.K5Devices.DevOffset[GT64115NdxEPROM], cases[i].epromOffset);
    EXPECT_EQ(card.GetBankSize(GT64115NdxFLASH), 1 * M);
    EXPECT_EQ(card.GetBankSize(GT64115NdxEPROM), 1 * M);
  }
}

TEST(Windows, DecodeRegistersFollowTheBaseAddressAndBankSize) {
  Machine machine("gt64115");
  PciCard& card = machine.card(0);
  ASSERT_EQ(card.MapPhysMem(GT64115NdxINTREGMEM, nullptr), 0);
  // A marker value, so an unwanted write by the call below would be noticed.
  SetBridge(card, gt64115::kBootCsDecodeLow, 0x111);
  card.GT64115RemapBootCS();  // window 8 not mapped yet: nothing written
  EXPECT_EQ(Bridge(card, gt64115::kBootCsDecodeLow), 0x111u);

  ASSERT_EQ(card.MapPhysMem(GT64115NdxBOOTCS, nullptr), 0);
  card.GT64115RemapBootCS();
  // BOOTCS belongs to device group 3, so that group's base is the one the registers must follow.
  const uint32_t base = card.GetBaseAddress(3);
  // The mask drops the top four address bits and the shift leaves units of 1M. A base of
  // 0x1C000000 would give 0x0C000000 >> 20 = 0xC0 for the low register, and 0xD0 for the high one
  // with the 16M bank added.
  EXPECT_EQ(Bridge(card, gt64115::kBootCsDecodeLow), (base & 0x0FFFFFFF) >> 20);
  EXPECT_EQ(Bridge(card, gt64115::kBootCsDecodeHigh), ((base + 16 * M) & 0x0FFFFFFF) >> 20);

  // The SCS32 group has no bank on this card: its pair stays as it was.
  SetBridge(card, gt64115::kScs2DecodeLow, 0x222);
  card.GT64115RemapSCS2();
  EXPECT_EQ(Bridge(card, gt64115::kScs2DecodeLow), 0x222u);
}

TEST(Windows, Tx49DefaultWindowsPortsAndConfigurationRegister) {
  Machine machine("tx49@1:2");
  PciCard& card = machine.card(0);
  ASSERT_EQ(card.EnablePciConfig(), 0);
  // Seeded with a non-zero value and read back, so the 0 found after MapDefaultPhysMem shows that
  // the mapping cleared the register.
  write_pci_config(1, 2, 0, tx49::kConfigReg40, 0x1234);
  ASSERT_EQ(read_pci_config(1, 2, 0, tx49::kConfigReg40), 0x1234u);

  ASSERT_EQ(card.MapDefaultPhysMem(), 0);
  EXPECT_NE(card.K5Devices.pApp[TX49Ndx16M], nullptr);
  EXPECT_NE(card.K5Devices.pApp[TX49Ndx1M], nullptr);
  EXPECT_TRUE(card.K5Devices.ContainsIOMap[TX49NdxIO]);
  const uint32_t ports = card.GetBaseAddress(TX49NdxBA5);
  // For a port window pApp holds the port number itself, cast to a pointer. It goes to the port
  // functions and must not be dereferenced.
  EXPECT_EQ(card.K5Devices.pApp[TX49NdxIO], reinterpret_cast<void*>(uintptr_t{ports}));
  EXPECT_EQ(read_pci_config(1, 2, 0, tx49::kConfigReg40), 0u);
  EXPECT_EQ(reinterpret_cast<char*>(card.irflag1),
            static_cast<char*>(card.K5Devices.pApp[TX49Ndx1M]) + tx49::kDoorbell);

  // Closing forgets every window; the port range stays enabled.
  EXPECT_EQ(card.UnMapPhysMem(), 0);
  for (int i = 0; i < kLogicalDevices; ++i) {
    EXPECT_EQ(card.K5Devices.pApp[i], nullptr) << i;
    EXPECT_FALSE(card.K5Devices.ContainsIOMap[i]) << i;
  }
  // The flag pointer lay inside the 1M window, so it has to return to the object's own word once
  // that window is gone.
  EXPECT_EQ(card.irflag1, &card.irflag1_);
  EXPECT_EQ(KS_inpb(ports + tx49::kBankRegister), 2);
}

TEST(Windows, FailedTx49PortWindowSkipsTheBridgeProgramming) {
  Machine machine("tx49");
  PciCard& card = machine.card(0);
  // Ports beyond the port space.
  card.PciBusData.ksPciBusData.pBaseAddresses[TX49NdxBA5] = 0xFFF01;
  // The same request is made directly to learn the kit's error code, so the test need not fix its
  // value. Bit 0 of the base above marks a port range in PCI, which leaves 0xFFF00, beyond the
  // last port 0xFFFF.
  const Error expected = KS_enableIoRange(0xFFF00, 256, 0x40405);
  ASSERT_NE(expected, KS_OK);
  EXPECT_EQ(card.MapDefaultPhysMem(), expected);
  // The window is recorded although enabling its ports failed, so a recorded port window does not
  // prove that the ports can be used.
  EXPECT_TRUE(card.K5Devices.ContainsIOMap[TX49NdxIO]);
  EXPECT_EQ(card.K5Devices.pApp[TX49NdxIO], reinterpret_cast<void*>(uintptr_t{0xFFF00}));
  // These two still hold their initial state, which shows that the steps after the failed window
  // did not run.
  EXPECT_EQ(card.PciCfgSpaceEnabled, 0);
  EXPECT_EQ(card.irflag1, &card.irflag1_);
}

TEST(Windows, KitMappingFailureReports36WithTheKitText) {
  Machine machine("gt64115");
  PciCard& card = machine.card(1);  // no card: pass the checks with a base of our own
  // Base and offset add up to the address in the report: 0x10000000 + 0x100 = 0x10000100. The base
  // and size must be non-zero for the request to get as far as the kit.
  card.PciBusData.ksPciBusData.pBaseAddresses[0] = 0x10000000;
  card.K5Devices.DevOffset[0] = 0x100;
  card.K5Devices.DevSize[0] = 4096;
  void* user = nullptr;
  void* kernel = nullptr;
  // Asks the kit for the same range first, to learn which error the report must quote.
  const Error error = KS_mapPhysMem(&user, &kernel, 0x10000100, 4096, 0x405);
  ASSERT_NE(error, KS_OK);

  MsgBoxCapture capture;
  void* address = &card;
  EXPECT_EQ(card.MapPhysMem(0, &address), 36);
  EXPECT_EQ(address, nullptr);
  EXPECT_EQ(card.K5Devices.pApp[0], nullptr);
  char text[256];
  std::snprintf(text, sizeof text,
                "Error when mapping physical Memory [BaseAddress: 0x10000100].\nERROR = %08x ('%s').",
                static_cast<unsigned>(error), KitText(error).c_str());
  EXPECT_EQ(capture.records(),
            (std::vector<MsgRecord>{{"box", "\xBB" "MapPhysMem" "\xAB", text}}));
}

TEST(Windows, ConfigurationPortsNeedTheOpenDriver) {
  // Built directly, without a Machine, so no card search has opened the driver.
  PciCard card(0);
  const Error error = KS_enableIoRange(0xCF8, 2, 0x40400);
  ASSERT_NE(error, KS_OK);
  MsgBoxCapture capture;
  // The caller gets 36, while the kit's own code appears just in the message text.
  EXPECT_EQ(card.EnablePciConfig(), 36);
  EXPECT_EQ(card.PciCfgSpaceEnabled, 0);
  char text[256];
  std::snprintf(text, sizeof text,
                "Error when enabling IO range [BaseAddress: 0xcf8].\nERROR = %08x ('%s').",
                static_cast<unsigned>(error), KitText(error).c_str());
  // The literal is split after \xBB because a hex escape takes in every hex digit that follows,
  // and the E of the name would become part of it.
  EXPECT_EQ(capture.records(),
            (std::vector<MsgRecord>{{"box", "\xBB" "EnableIoPciCfg" "\xAB", text}}));
}

// The header must hold at least 256 bytes, since that many are copied from it. The text is 30
// characters of title, 16 row heads of 6, 256 bytes of 3 and a final newline: 895 in all, which
// fits the caller's 1024 with its terminator.
std::string ExpectedDump(uint8_t bus, uint8_t slot, const KSPciBusData& header) {
  uint8_t bytes[256];
  std::memcpy(bytes, &header, sizeof bytes);
  char piece[64];
  std::snprintf(piece, sizeof piece, "pci 0000:%02x:%02x.0 config space:", bus, slot);
  std::string text = piece;
  for (int i = 0; i < 256; ++i) {
    if (i % 16 == 0) {
      std::snprintf(piece, sizeof piece, "\n  %02x:", i);
      text += piece;
    }
    std::snprintf(piece, sizeof piece, " %02x", bytes[i]);
    text += piece;
  }
  return text + "\n";
}

TEST(Windows, ConfigurationSpaceThroughThePorts) {
  Machine machine("gt64115@0:3;tx49@1:2");
  // Cards are numbered in the order of the description, so number 1 is the TX49 at bus 1, slot 2.
  PciCard& card = machine.card(1);
  MsgBoxCapture capture;
  card.ReadConfig(1, 2, 0);  // ports not enabled yet: nothing shown
  EXPECT_TRUE(capture.records().empty());

  ASSERT_EQ(card.EnablePciConfig(), 0);
  // Enabling again must succeed as well, so callers need not track whether the ports are already
  // open.
  EXPECT_EQ(card.EnablePciConfig(), 0);
  EXPECT_EQ(read_pci_config(0, 3, 0, 0), VARIX_PCI_ID_GT64115);
  EXPECT_EQ(read_pci_config(1, 2, 0, 0), VARIX_PCI_ID_TX49);
  // One 32-bit read covers two 16-bit fields: the vendor at 0x2C lands in the low half and the ID
  // at 0x2E in the high half.
  EXPECT_EQ(read_pci_config(1, 2, 0, 0x2C), card.PciBusData.ksPciBusData.subSystemID << 16 |
                                                  card.PciBusData.ksPciBusData.subVendorID);

  KSPciBusData header{};
  ASSERT_EQ(KS_getBusData(&header, 1, 2, KS_BUS_PCI), KS_OK);
  char dump[1024];
  // Filled with a non-zero byte, so the string comparison would also catch a missing terminator.
  std::memset(dump, 0x55, sizeof dump);
  early_dump_pci_device(1, 2, 0, dump);
  EXPECT_EQ(std::string(dump), ExpectedDump(1, 2, header));
  // A null buffer is accepted. The single record expected at the end shows that this call opens no
  // box.
  early_dump_pci_device(1, 2, 0, nullptr);

  // The dump box is shown whatever the report switch says.
  MsgToScreen(0);
  card.ReadConfig(1, 2, 0);
  // Switched on again before the checks, so the setting does not carry over into later tests.
  MsgToScreen(1);
  EXPECT_EQ(capture.records(),
            (std::vector<MsgRecord>{{"box", "PCI configuration: bus 1, slot: 2, function 0!",
                                     ExpectedDump(1, 2, header)}}));
}

}  // namespace

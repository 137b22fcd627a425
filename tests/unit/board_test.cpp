// The card object: the bus scan on simulated machines, board types, the bus
// data and its text form.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "card/board.h"
#include "card/quorio.h"
#include "controller/quorsrvr.h"
#include "platform/kit/kit.h"
#include "test_env.h"
#include "varix/varix.h"

namespace {

using varix::test::ScopedEnv;

// Searches a machine and closes every card afterwards.
class Machine {
 public:
  explicit Machine(const char* description) : env_("VARIX_SIM", description) {}
  // The body runs before env_ is destroyed, so the cards close while the machine description is
  // still set.
  ~Machine() { qv_CloseMiniPortDriver(-1); }
  int Search() {
    // Starts at -1 so that a search which never stores its count is not mistaken for one that
    // found no card.
    int found = -1;
    result_ = varix::controller::FindControllerCards(&found);
    return found;
  }
  int result() const { return result_; }

 private:
  ScopedEnv env_;
  int result_ = -1;
};

std::string TextOf(PciCard& card) {
  static char buffer[4096];
  // With no zero byte left in the buffer, the returned string ends where the call under test wrote
  // its terminator.
  std::memset(buffer, 0x55, sizeof buffer);
  card.GetBusDataSelectedCardText(buffer);
  return buffer;
}

// The lines of `text` from the one starting with `first` up to, not
// including, the one starting with `next`.
std::string Section(const std::string& text, const std::string& first, const std::string& next) {
  const size_t from = text.find(first);
  // If the first find fails, from is npos and this search fails too, so one check below covers
  // both cases.
  const size_t to = text.find(next, from);
  if (from == std::string::npos || to == std::string::npos) return "<missing>";
  return text.substr(from, to - from);
}

TEST(Discovery, CardsAreNumberedBusBySlotAcrossBothBridges) {
  Machine machine("gt64115@0:3;gt64115@0:9;tx49@1:2");
  ASSERT_EQ(machine.Search(), 3);
  EXPECT_EQ(machine.result(), 0);

  struct Expected {
    int bus, slot;
    PCIBRIDGETYPE bridge;
    int mask;
  };
  // The masks are one less than a power of two: 0x1FFFFFFF spans 512 MB and 0xFFFFFF spans 16 MB.
  const Expected cards[] = {{0, 3, GT64115Bridge, 0x1FFFFFFF},
                            {0, 9, GT64115Bridge, 0x1FFFFFFF},
                            {1, 2, TX49Bridge, 0xFFFFFF}};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    PciCard* card = VarixCard[i];
    ASSERT_NE(card, nullptr);
    EXPECT_EQ(card->MyBoardIsEnumerated, 1);
    EXPECT_EQ(card->PciBusData.bus, cards[i].bus);
    EXPECT_EQ(card->PciBusData.device, cards[i].slot);
    EXPECT_EQ(card->PciBusData.function, 0);
    // The record's own irq field must repeat the interrupt line of the configuration header.
    EXPECT_EQ(card->PciBusData.irq, card->PciBusData.ksPciBusData.interruptLine);
    EXPECT_EQ(card->GetPciBridgeType(), cards[i].bridge);
    EXPECT_EQ(card->GetOffsetDpramMask(), cards[i].mask);
    EXPECT_NE(card->MyInterruptHandler, nullptr);
  }
  EXPECT_EQ(VarixCard[0]->GetDevSizeRAM(), 4u << 20);
  EXPECT_EQ(VarixCard[2]->GetDevSizeRAM(), 16u << 20);
  EXPECT_EQ(VarixCard[2]->GetBankSize(TX49NdxIO), 256u);
  EXPECT_EQ(VarixCard[2]->GetBankSize(TX49Ndx512M), 0u);

  // Slots beyond the cards found still hold an object, so a caller must look at
  // MyBoardIsEnumerated and not at the pointer to tell whether a card is there.
  for (int i = 3; i < kMaxCards; ++i) {
    SCOPED_TRACE(i);
    PciCard* card = VarixCard[i];
    ASSERT_NE(card, nullptr);
    EXPECT_EQ(card->MyBoardIsEnumerated, 0);
    EXPECT_EQ(card->GetPciBridgeType(), UnknownBridge);
    EXPECT_EQ(card->GetDevSizeRAM(), 0u);
    EXPECT_EQ(card->MyInterruptHandler, nullptr);
    PCIBUSDATA zero{};
    EXPECT_EQ(std::memcmp(&card->PciBusData, &zero, sizeof zero), 0);
  }
}

TEST(Discovery, OnlyListedBridgesCountAndAWordMustMatchBothHalves) {
  struct Case {
    std::vector<int> list;
    int found;
    int bus, slot;  // of card 0
  };
  // An id word carries the vendor in its low half and the device in its high half. The GT-64115
  // entry matches two cards, and card 0 is then the one at the lower slot, 3.
  const Case cases[] = {
      {{static_cast<int>(VARIX_PCI_ID_TX49)}, 1, 1, 2},
      {{static_cast<int>(VARIX_PCI_ID_GT64115)}, 2, 0, 3},
      // The GT-64115's vendor with the TX49's device id, and the vendor alone.
      {{static_cast<int>(0x018011ab), 0x11ab}, 0, 0, 0},
      {{}, 0, 0, 0},
  };
  ScopedEnv sim("VARIX_SIM", "gt64115@0:3;gt64115@0:9;tx49@1:2");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.list.size());
    // The search takes a pointer to non-const ids, so each case hands it a copy.
    std::vector<int> list = c.list;
    int found = -1;
    qv_FindPciCards(list.data(), static_cast<int>(list.size()), &found);
    EXPECT_EQ(found, c.found);
    if (c.found > 0) {
      EXPECT_EQ(VarixCard[0]->PciBusData.bus, c.bus);
      EXPECT_EQ(VarixCard[0]->PciBusData.device, c.slot);
    }
    // The next case searches again and expects numbering from card 0, so this case's cards are
    // closed first.
    qv_CloseMiniPortDriver(-1);
  }
}

TEST(Discovery, BoardTypeComesFromBridgeSubsystemIdAndVendor) {
  Machine machine(
      "gt64115,board=quor110;gt64115,board=quor160;gt64115,board=0x03015156;"
      "gt64115,board=0x03015157;tx49,board=quor120;tx49,board=0x04015156;"
      "tx49,board=0x05015156;tx49,board=0x02015156");
  ASSERT_EQ(machine.Search(), 8);
  // In machine order. Cards 2 and 3 differ only in the low half of the board word, 0x5156 against
  // 0x5157, and just the first is recognised. On the TX49 a high half of 0x0401 gives a known
  // board, while 0x0501 and 0x0201 do not.
  const int expected[] = {BT_QUOR110, BT_QUOR160, BT_QUOR140, BT_UNKNOWNBOARD,
                          BT_QUOR120, BT_QUOR120, BT_UNKNOWNBOARD, BT_UNKNOWNBOARD};
  for (int i = 0; i < 8; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(VarixCard[i]->GetBoardType(), expected[i]);
    EXPECT_EQ(qv_GetHwBoardType(i), expected[i]);
  }
}

TEST(BusData, CopyIsTheWholeRecordAndNullDestinationsAreIgnored) {
  Machine machine("tx49@1:2");
  ASSERT_EQ(machine.Search(), 1);
  PciCard& card = *VarixCard[0];
  PCIBUSDATA copy;
  // The filler makes bytes that the copy skips show up in the comparison.
  std::memset(&copy, 0xAA, sizeof copy);
  card.GetBusDataSelectedCard(&copy);
  EXPECT_EQ(std::memcmp(&copy, &card.PciBusData, sizeof copy), 0);
  // Neither call has a result to check; the test passes if both return.
  card.GetBusDataSelectedCard(nullptr);
  card.GetBusDataSelectedCardText(nullptr);
}

TEST(BusData, SetBusDataWritesTheHeaderBackToTheCardsSlot) {
  Machine machine("gt64115@0:3;tx49@1:2");
  ASSERT_EQ(machine.Search(), 2);
  PciCard& card = *VarixCard[1];
  // This changes the object's copy of the header; the card's slot gets it through SetBusData.
  card.PciBusData.ksPciBusData.latencyTimer = 0x5A;
  card.SetBusData();

  // Read back through the kit by bus and slot, not from the object, which would show the new value
  // even if nothing had been written.
  KSPciBusData header{};
  ASSERT_EQ(KS_getBusData(&header, 1, 2, KS_BUS_PCI), KS_OK);
  EXPECT_EQ(header.latencyTimer, 0x5A);
  // The other card's slot must keep its own timer, which shows that the write used card 1's
  // address and not card 0's.
  ASSERT_EQ(KS_getBusData(&header, 0, 3, KS_BUS_PCI), KS_OK);
  EXPECT_NE(header.latencyTimer, 0x5A);
}

TEST(BusData, WindowGettersAnswerNothingOutsideTheDeviceTable) {
  PciCard card(0);
  // Entry 0 gets a pointer that is not null, so a getter that fell back to it for a bad index
  // would be noticed. The address is only a marker, not a mapped window.
  card.K5Devices.pApp[0] = &card;
  for (int index : {-1, kLogicalDevices, 1000}) {
    SCOPED_TRACE(index);
    EXPECT_EQ(card.GetBankSize(index), 0u);
    EXPECT_EQ(card.GetMapAddresspApp(index), nullptr);
    EXPECT_EQ(card.GetAppPointer(index), nullptr);
    EXPECT_EQ(card.GetMapAddresspSys(index), nullptr);
  }
  // The base address registers are numbered 0 to 5, so 6 is the first index past them.
  EXPECT_EQ(card.GetBaseAddressReg(6), 0u);
  EXPECT_EQ(card.GetBaseAddressReg(-1), 0u);
  // The marker is taken out before the card's destructor runs, so that it cannot be handled as a
  // real window.
  card.K5Devices.pApp[0] = nullptr;
}

std::string DeviceSpecificLine(const char* hex, const char* chars) {
  return std::string(hex) + "   " + chars + "\n";
}

TEST(BusDataText, ZeroHeaderByteForByte) {
  PciCard card(0);
  // Even an all-zero status has a line below it: the DEVSEL timing is a two-bit field whose value
  // 0 means fast, not a flag that may be absent.
  std::string expected =
      "PCI BUS DATA: bus = 0 / device = 0 / function = 0\n"
      "  vendorID = 0x0\n"
      "  deviceID = 0x0\n"
      "  command = 0x0000\n"
      "  status = 0x0000\n"
      "    PCI_STATUS_DEVSEL_FAST\n"
      "  revisionID = 0x0\n"
      "  progIf = 0x0\n"
      "  subClass = 0x0\n"
      "  baseClass = 0x0\n"
      "  cacheLineSize = 0x0\n"
      "  latencyTimer = 0x0\n"
      "  headerType = PCI_DEVICE_TYPE\n"
      "  BIST = 0x0\n";
  for (int i = 0; i < 6; ++i)
    expected += "  baseAddresses[ " + std::to_string(i) + " ] = [0x00000000]\n";
  expected +=
      "  CIS = 0x0\n"
      "  subVendorID = 0x0\n"
      "  subSystemID = 0x0\n"
      "  baseROMAddress = [0x00000000]\n"
      "  pReserved2[ 2 ] = [0x00000000]\n"
      "  interruptLine = 0x0\n"
      "  interruptPin = 0x0\n"
      "  minimumGrant = 0x0\n"
      "  maximumLatency = 0x0\n"
      "  pDeviceSpecific:   \n";
  // Twelve rows of 16 bytes cover the 192 device-specific bytes, whose last index is 191.
  for (int i = 0; i < 12; ++i)
    expected += DeviceSpecificLine(" 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00",
                                   "................");
  // The blank line closes the text of a header without the multi-function bit.
  expected += "\n";
  EXPECT_EQ(TextOf(card), expected);
}

TEST(BusDataText, CommandAndStatusLines) {
  struct Case {
    uint16_t command, status;
    const char* command_lines;  // after the command line
    const char* status_lines;   // after the status line
  };
  // DEVSEL sits in status bits 9 and 10: 0x0280 has 01 there (medium) plus bit 7 for back-to-back,
  // 0x0400 has 10 (slow), and 0xF960 has 00 (fast) among its eight flags. The command 0xFC00 sets
  // only bits 10 to 15, for which no line is printed.
  const Case cases[] = {
      {0x0006, 0x0280,
       "    PCI_COMMAND_MEM_ENABLE\n    PCI_COMMAND_MASTER_ENABLE\n",
       "    PCI_STATUS_BACKTOBACK_OKAY\n    PCI_STATUS_DEVSEL_MEDIUM\n"},
      {0x0000, 0x0000, "", "    PCI_STATUS_DEVSEL_FAST\n"},
      {0x0201, 0x0400, "    PCI_COMMAND_IO_ENABLE\n    PCI_COMMAND_BACKTOBACK_ENABLE\n",
       "    PCI_STATUS_DEVSEL_SLOW\n"},
      {0xFC00, 0xF960, "",
       "    PCI_STATUS_66MHZ_OKAY\n    PCI_STATUS_UDF_SUPPORTED\n"
       "    PCI_STATUS_PARITY_ERROR\n    PCI_STATUS_DEVSEL_FAST\n"
       "    PCI_STATUS_TARGET_TARGET_ABORT\n    PCI_STATUS_MASTER_TARGET_ABORT\n"
       "    PCI_STATUS_MASTER_ABORT\n    PCI_STATUS_SPECIAL_ERROR\n"
       "    PCI_STATUS_PARITY_DETECT\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.command << " " << c.status);
    PciCard card(0);
    card.PciBusData.ksPciBusData.command = c.command;
    card.PciBusData.ksPciBusData.status = c.status;
    const std::string text = TextOf(card);
    char head[64];
    std::snprintf(head, sizeof head, "  command = 0x%04x\n", c.command);
    // The search for the next heading is case-sensitive, so the indented upper-case flag lines do
    // not end a section early.
    EXPECT_EQ(Section(text, "  command", "  status"), head + std::string(c.command_lines));
    std::snprintf(head, sizeof head, "  status = 0x%04x\n", c.status);
    EXPECT_EQ(Section(text, "  status", "  revisionID"), head + std::string(c.status_lines));
  }
}

TEST(BusDataText, BaseAddressKindsHeaderTypeAndDeviceSpecificBytes) {
  PciCard card(0);
  KSPciBusData& h = card.PciBusData.ksPciBusData;
  // The low bits choose the kind and are masked from the address shown. Bit 0 means I/O, as in
  // 0xE001, printed as 0xe000. Otherwise bits 1 and 2 give the memory type and bit 3 means
  // prefetchable: 0x12345672 has type 01, 20 bit. 0x1000000E has type 11, which has no name, so
  // only the suffix appears. A zero register gets no kind at all.
  const uint32_t bars[6] = {0, 0xF0000008, 0x0000E001, 0x80000004, 0x12345672, 0x1000000E};
  std::memcpy(h.pBaseAddresses, bars, sizeof bars);
  // Bit 7 is the multi-function flag and the remaining bits give the type, here 1 for a bridge.
  h.headerType = 0x81;
  // One printable byte and two that are not: 0x41 shows as A in the character column, while 0x0A
  // and 0xC4 show as dots.
  h.pDeviceSpecific[0] = 0x41;
  h.pDeviceSpecific[1] = 0x0A;
  h.pDeviceSpecific[2] = 0xC4;
  h.pDeviceSpecific[191] = 0x7E;
  const std::string text = TextOf(card);

  EXPECT_EQ(Section(text, "  headerType", "  BIST"),
            "  headerType = PCI_MULTIFUNCTION + PCI_BRIDGE_TYPE\n");
  EXPECT_EQ(Section(text, "  baseAddresses", "  CIS"),
            "  baseAddresses[ 0 ] = [0x00000000]\n"
            "  baseAddresses[ 1 ] = [0xf0000000]  (Memory 32 bit - prefetchable)\n"
            "  baseAddresses[ 2 ] = [0x0000e000]  (I/O-Address)\n"
            "  baseAddresses[ 3 ] = [0x80000000]  (Memory 64 bit)\n"
            "  baseAddresses[ 4 ] = [0x12345670]  (Memory 20 bit)\n"
            "  baseAddresses[ 5 ] = [0x10000000]  ( - prefetchable)\n");
  // 22 is the length of the heading with its newline, so the rest starts at the first row.
  const std::string specific = text.substr(text.find("  pDeviceSpecific:   \n") + 22);
  // A row is 68 characters: 16 times 3 for the hex bytes, 3 blanks, 16 characters and the newline.
  EXPECT_EQ(specific.substr(0, 68),
            DeviceSpecificLine(" 41 0a c4 00 00 00 00 00 00 00 00 00 00 00 00 00",
                               "A..............."));
  // The last line ends the text: a multi-function header has no closing line.
  EXPECT_EQ(specific.substr(specific.size() - 68),
            DeviceSpecificLine(" 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 7e",
                               "...............~"));
}

TEST(BusDataText, LongestHeaderFitsTheDocumentedBuffer) {
  PciCard card(0);
  std::memset(&card.PciBusData.ksPciBusData, 0xFF, sizeof card.PciBusData.ksPciBusData);
  // The fill above covers only the header, so the bus and device numbers are set apart to make the
  // first line long as well.
  card.PciBusData.bus = 127;
  card.PciBusData.device = 31;
  // The longest kind: "Memory 32 bit - prefetchable".
  for (uint32_t& bar : card.PciBusData.ksPciBusData.pBaseAddresses) bar = 0xFFFFFFF8;
  // Registers left at all ones would have bit 0 set and print as the shorter I/O kind. The size
  // excludes the terminator, so a caller's buffer needs at least 2410 bytes.
  EXPECT_EQ(TextOf(card).size(), 2409u);
}

}  // namespace

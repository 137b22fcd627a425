// The card object: construction and destruction, the bus scan that gives an
// object its card, the logical device tables of both bridges, the board type,
// and the bus data with its text form.
#include "card/board.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>

#include "card/interrupt_event.h"
#include "inc/brdtypes.h"
#include "platform/kit/kit.h"

namespace {

constexpr uint32_t K = 1024;
constexpr uint32_t M = 1024 * 1024;

// One row of a logical device table; a row with size 0 is not set up.
struct DeviceWindow {
  // Index into pBaseAddresses, so several rows may share one register and differ only in offset
  // and size.
  uint32_t group;  // base address register
  uint32_t offset;
  uint32_t size;
};

using DeviceTable = DeviceWindow[kLogicalDevices];

// The row position is the logical device index. Windows of one group may overlap: row 4 covers 4 M
// to 12 M of its register's range and so contains rows 5, 10 and 13, and row 6, from 13 M to 29 M,
// contains row 14.
constexpr DeviceTable kGt64115Devices = {
    {GT64115NdxSCS10, 0, 4 * M},       // 0 shared RAM (16 M on 16 MB boards)
    {GT64115NdxSCS10, 4 * M, 4 * M},   // 1
    {GT64115NdxSCS32, 0, 4 * M},       // 2
    {GT64115NdxSCS32, 4 * M, 4 * M},   // 3
    {GT64115NdxCS20, 4 * M, 8 * M},    // 4
    {GT64115NdxCS20, 8 * M, 1 * M},    // 5
    {GT64115NdxCS20, 13 * M, 16 * M},  // 6
    {GT64115NdxCS3BOOT, 0, 12 * M},    // 7
    {GT64115NdxCS3BOOT, 12 * M, 1 * M},  // 8
    {GT64115NdxIntMem, 0, 4 * K},      // 9 bridge registers
    {GT64115NdxCS20, 8 * M, 1 * M},    // 10 flash (placed again by the flash switch)
    {GT64115NdxCS3BOOT, 12 * M, 1 * M},  // 11 EPROM (likewise)
    {GT64115NdxCS20, 0, 4 * K},        // 12 UART
    {GT64115NdxCS20, 4 * M, 4 * K},    // 13 EPMCHIP
    {GT64115NdxCS20, 16 * M, 1 * M},   // 14 FLEX
};

// The array type fixes fifteen rows, so the ones not written here are zero like row 2 and count as
// not set up.
constexpr DeviceTable kTx49Devices = {
    {TX49NdxBA2, 0, 16 * M},  // 0 shared RAM, also the flash window
    {TX49NdxBA4, 0, 1 * M},   // 1 controller registers
    {},
    {TX49NdxBA5, 0, 256},     // 3 board I/O ports
};

constexpr int kGt64115DpramMask = 0x1FFFFFFF;
// The low 24 bits, which is 16 M - 1 and so spans exactly window 0 of this bridge.
constexpr int kTx49DpramMask = 0xFFFFFF;

constexpr uint32_t kGt64115Id = VARIX_PCI_ID_GT64115;
constexpr uint32_t kTx49Id = VARIX_PCI_ID_TX49;

// Packs the slot number for the kit calls: device in bits 0 to 4, function from bit 5 up. Device 3
// with function 1 gives 0x23.
uint32_t SlotField(uint32_t device, uint32_t function) {
  return (device & 0x1F) | (function << 5);
}

// A list word names a bridge by vendor id (low half) and device id (high
// half). The high half is compared as an unsigned 16-bit value, so device
// ids from 0x8000 up match too.
bool ListWordMatches(uint32_t word, const KSPciBusData& header) {
  return (word & 0xFFFF) == header.vendorID && (word >> 16) == header.deviceID;
}

// Declared apart from its definition to carry the format attribute, which lets the compiler check
// the arguments against the format string.
void Appendf(std::string& text, const char* format, ...) __attribute__((format(printf, 2, 3)));
void Appendf(std::string& text, const char* format, ...) {
  // One call adds at most 127 characters; anything longer is cut off, so long lines have to be
  // built from several calls.
  char piece[128];
  va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(piece, sizeof piece, format, args);
  va_end(args);
  // vsnprintf returns the length the full text would have had, which can exceed the buffer; the
  // minimum keeps append inside `piece` and leaves out the NUL. A negative result, an encoding
  // error, adds nothing.
  if (n > 0) text.append(piece, std::min<size_t>(n, sizeof piece - 1));
}

// Names of the command bits 0 to 9.
constexpr const char* kCommandBits[] = {
    "    PCI_COMMAND_IO_ENABLE\n",         "    PCI_COMMAND_MEM_ENABLE\n",
    "    PCI_COMMAND_MASTER_ENABLE\n",     "    PCI_COMMAND_SPECIAL_ENABLE\n",
    "    PCI_COMMAND_INVALIDATE_ENABLE\n", "    PCI_COMMAND_PALETTE_ENABLE\n",
    "    PCI_COMMAND_PARITY_ENABLE\n",     "    PCI_COMMAND_STEPPING_ENABLE\n",
    "    PCI_COMMAND_SERR_ENABLE\n",       "    PCI_COMMAND_BACKTOBACK_ENABLE\n",
};

// Status conditions in the order they are listed: the bits of `mask` must
// equal `value`.
struct StatusCondition {
  uint16_t mask;
  uint16_t value;
  const char* text;
};

// Mask and value are separate because DEVSEL fast is the one condition signalled by zeros: it is
// listed when bits 9 and 10 are both clear. The other rows test a single set bit.
constexpr StatusCondition kStatusConditions[] = {
    {1u << 5, 1u << 5, "    PCI_STATUS_66MHZ_OKAY\n"},
    {1u << 6, 1u << 6, "    PCI_STATUS_UDF_SUPPORTED\n"},
    {1u << 7, 1u << 7, "    PCI_STATUS_BACKTOBACK_OKAY\n"},
    {1u << 8, 1u << 8, "    PCI_STATUS_PARITY_ERROR\n"},
    {3u << 9, 0, "    PCI_STATUS_DEVSEL_FAST\n"},
    {1u << 9, 1u << 9, "    PCI_STATUS_DEVSEL_MEDIUM\n"},
    {1u << 10, 1u << 10, "    PCI_STATUS_DEVSEL_SLOW\n"},
    {1u << 11, 1u << 11, "    PCI_STATUS_TARGET_TARGET_ABORT\n"},
    {1u << 12, 1u << 12, "    PCI_STATUS_MASTER_TARGET_ABORT\n"},
    {1u << 13, 1u << 13, "    PCI_STATUS_MASTER_ABORT\n"},
    {1u << 14, 1u << 14, "    PCI_STATUS_SPECIAL_ERROR\n"},
    {1u << 15, 1u << 15, "    PCI_STATUS_PARITY_DETECT\n"},
};

// Kind of a memory base address register by its bits 1 and 2.
constexpr const char* kMemoryKinds[] = {"Memory 32 bit", "Memory 20 bit", "Memory 64 bit", ""};

// A register whose address part is 0 gets only its number and address. 0x80000008 prints as
// 0x80000000 followed by "(Memory 32 bit - prefetchable)".
void AppendBaseAddress(std::string& text, int number, uint32_t reg) {
  const uint32_t address = reg & ~0xFu;
  Appendf(text, "  baseAddresses[ %d ] = [0x%08x]", number, address);
  if (address == 0) {
    text += "\n";
    return;
  }
  // Bit 0 tells I/O from memory, and for memory bits 1 and 2 index the kind table: 0xC in the low
  // bits gives (0xC >> 1) & 3 = 2, a 64-bit register.
  const char* kind = (reg & 1) ? "I/O-Address" : kMemoryKinds[(reg >> 1) & 3];
  Appendf(text, "  (%s%s)\n", kind, (reg & 8) ? " - prefetchable" : "");
}

// Writes 12 lines of 16 bytes, hex first and then characters. The parameter is a reference to the
// array so that sizeof yields 192 and not the size of a pointer.
void AppendDeviceSpecific(std::string& text, const uint8_t (&bytes)[192]) {
  text += "  pDeviceSpecific:   \n";
  for (size_t line = 0; line < sizeof bytes; line += 16) {
    for (size_t i = line; i < line + 16; ++i) Appendf(text, " %02x", bytes[i]);
    text += "   ";
    // Bytes outside printable ASCII become dots; a raw NUL among them would end the C string that
    // callers receive too early.
    for (size_t i = line; i < line + 16; ++i)
      text += (bytes[i] >= 0x20 && bytes[i] <= 0x7E) ? static_cast<char>(bytes[i]) : '.';
    text += "\n";
  }
}

// Any line added or lengthened here also raises the buffer size that GetBusDataSelectedCardText
// demands of its callers.
std::string BusDataText(const PCIBUSDATA& data) {
  const KSPciBusData& h = data.ksPciBusData;
  std::string text;
  Appendf(text, "PCI BUS DATA: bus = %u / device = %u / function = %u\n",
          static_cast<unsigned>(data.bus), static_cast<unsigned>(data.device),
          static_cast<unsigned>(data.function));
  Appendf(text, "  vendorID = 0x%x\n", h.vendorID);
  Appendf(text, "  deviceID = 0x%x\n", h.deviceID);
  Appendf(text, "  command = 0x%04x\n", h.command);
  for (unsigned bit = 0; bit < std::size(kCommandBits); ++bit)
    if (h.command & (1u << bit)) text += kCommandBits[bit];
  Appendf(text, "  status = 0x%04x\n", h.status);
  for (const StatusCondition& c : kStatusConditions)
    if ((h.status & c.mask) == c.value) text += c.text;
  Appendf(text, "  revisionID = 0x%x\n", h.revisionID);
  Appendf(text, "  progIf = 0x%x\n", h.progIf);
  Appendf(text, "  subClass = 0x%x\n", h.subClass);
  Appendf(text, "  baseClass = 0x%x\n", h.baseClass);
  Appendf(text, "  cacheLineSize = 0x%x\n", h.cacheLineSize);
  Appendf(text, "  latencyTimer = 0x%x\n", h.latencyTimer);
  Appendf(text, "  headerType = %s%s\n", (h.headerType & 0x80) ? "PCI_MULTIFUNCTION + " : "",
          (h.headerType & 0x01) ? "PCI_BRIDGE_TYPE" : "PCI_DEVICE_TYPE");
  Appendf(text, "  BIST = 0x%x\n", h.BIST);
  for (int i = 0; i < 6; ++i) AppendBaseAddress(text, i, h.pBaseAddresses[i]);
  Appendf(text, "  CIS = 0x%x\n", h.CIS);
  Appendf(text, "  subVendorID = 0x%x\n", h.subVendorID);
  Appendf(text, "  subSystemID = 0x%x\n", h.subSystemID);
  Appendf(text, "  baseROMAddress = [0x%08x]\n", h.baseROMAddress);
  Appendf(text, "  pReserved2[ 2 ] = [0x%08x]\n", h.reserved);
  Appendf(text, "  interruptLine = 0x%x\n", h.interruptLine);
  Appendf(text, "  interruptPin = 0x%x\n", h.interruptPin);
  Appendf(text, "  minimumGrant = 0x%x\n", h.minimumGrant);
  Appendf(text, "  maximumLatency = 0x%x\n", h.maximumLatency);
  AppendDeviceSpecific(text, h.pDeviceSpecific);
  // Only a header without the multifunction bit is closed by an empty line.
  if (!(h.headerType & 0x80)) text += "\n";
  return text;
}

}  // namespace

// A new object has no card: MyBoardIsEnumerated at 0 lets FindCard claim one, and until then the
// unknown bridge makes SetupDevices return without doing anything. irflag1 starts out pointing at
// the object's own irflag1_, so it is never null.
PciCard::PciCard(int CardNumber)
    : MyCardNumber(CardNumber),
      MyBoardIsEnumerated(0),
      PciCfgSpaceEnabled(0),
      PciBridgeType(UnknownBridge),
      bank16m(0),
      FatalAccessErrors(0),
      CpuBusFrequency(0),
      EpromAndFlashSwitchDone(0),
      TStart(0),
      pCI(nullptr),
      pCD(nullptr),
      MXITxPtr{},
      MXIRxPtr{},
      pMxiDev(nullptr),
      pGDC(nullptr),
      pSysGlobal(nullptr),
      pOsTrace(nullptr),
      SizeOsTrace(0),
      pHandShake(nullptr),
      SizeHandShake(0),
      pPciBusHostConfig(nullptr),
      SizePciBusHostConfig(0),
      OffsetDpramMask(0),
      irflag1_(0),
      K5Devices{},
      PciBusData{},
      MyInterruptHandler(nullptr),
      irflag1(&irflag1_) {}

PciCard::~PciCard() {
  // The handler was given the address of K5Devices, so interrupt and event are taken down and the
  // handler deleted before the windows are unmapped. For an object that was never set up the
  // handler is null and the delete does nothing.
  DeinstallInterrupt();
  DeinstallEvent();
  delete MyInterruptHandler;
  MyInterruptHandler = nullptr;
  UnMapPhysMem();
}

std::vector<BusMatch> ScanBus(const int* ListDeviceId, int Items, size_t wanted) {
  if (ListDeviceId == nullptr) Items = 0;
  std::vector<BusMatch> matches;
  for (uint32_t bus = 0; bus < 128; ++bus) {
    for (uint32_t slot = 0; slot < 32; ++slot) {
      if (matches.size() >= wanted) return matches;
      KSPciBusData header{};
      if (KS_getBusData(&header, bus, SlotField(slot, 0), KS_BUS_PCI) != KS_OK) continue;
      for (int i = 0; i < Items; ++i) {
        const auto word = static_cast<uint32_t>(ListDeviceId[i]);
        if (ListWordMatches(word, header)) {
          matches.push_back({bus, slot, word, header});
          break;
        }
      }
    }
  }
  return matches;
}

int PciCard::FindCard(int BoardNumber, const std::vector<BusMatch>& matches) {
  if (MyBoardIsEnumerated || BoardNumber < 0 || static_cast<size_t>(BoardNumber) >= matches.size())
    return 0;
  const BusMatch& match = matches[static_cast<size_t>(BoardNumber)];
  PciBusData.ksPciBusData = match.header;
  PciBusData.bus = static_cast<int32_t>(match.bus);
  PciBusData.device = static_cast<int32_t>(match.slot);
  PciBusData.function = 0;
  PciBusData.irq = match.header.interruptLine;
  MyBoardIsEnumerated = 1;
  if (match.word == kGt64115Id) PciBridgeType = GT64115Bridge;
  if (match.word == kTx49Id) PciBridgeType = TX49Bridge;
  return 1;
}

// Needs the bridge type from FindCard. Only describes the windows and maps nothing; each further
// call puts the table's offsets and sizes back over whatever K5Devices held.
void PciCard::SetupDevices() {
  const DeviceWindow* table = nullptr;
  switch (PciBridgeType) {
    case GT64115Bridge:
      table = kGt64115Devices;
      OffsetDpramMask = kGt64115DpramMask;
      break;
    case TX49Bridge:
      table = kTx49Devices;
      OffsetDpramMask = kTx49DpramMask;
      break;
    default:
      return;
  }
  for (int i = 0; i < kLogicalDevices; ++i) {
    K5Devices.DevGroup[i] = table[i].group;
    K5Devices.DevOffset[i] = table[i].offset;
    K5Devices.DevSize[i] = table[i].size;
  }
  // A second set-up keeps the handler (and whatever it has installed).
  if (MyInterruptHandler == nullptr) MyInterruptHandler = new InterruptHandler(&K5Devices);
}

// Only forgets the addresses; nothing is unmapped here.
void PciCard::ClearMemspacePointers() {
  for (int i = 0; i < kLogicalDevices; ++i) {
    K5Devices.pApp[i] = nullptr;
    K5Devices.pSys[i] = nullptr;
    K5Devices.ContainsIOMap[i] = false;
  }
}

int PciCard::GetBoardType() {
  const KSPciBusData& h = PciBusData.ksPciBusData;
  // Same layout as a list word. The cast comes before the shift because a 16-bit id would
  // otherwise be promoted to signed int, where ids from 0x8000 up do not fit after shifting.
  const uint32_t bridge = static_cast<uint32_t>(h.deviceID) << 16 | h.vendorID;
  if (h.subVendorID != VARIX_PCI_SUBVENDOR) return BT_UNKNOWNBOARD;
  for (const BoardKind& board : kBoardKinds)
    if (board.bridge == bridge && board.subsystem_id == h.subSystemID) return board.board_type;
  return BT_UNKNOWNBOARD;
}

// Window 0 is the shared RAM on both bridges; the size is 0 until SetupDevices has run.
unsigned PciCard::GetDevSizeRAM() { return K5Devices.DevSize[0]; }

int PciCard::GetOffsetDpramMask() { return OffsetDpramMask; }

// A register number outside 0 to 5 names no base address register: 0.
unsigned PciCard::GetBaseAddressReg(int RegNrBaseAddress) {
  if (RegNrBaseAddress < 0 || RegNrBaseAddress >= 6) return 0;
  return PciBusData.ksPciBusData.pBaseAddresses[RegNrBaseAddress];
}

unsigned PciCard::GetBaseAddress(int RegNrBaseAddress) {
  // Drops the four flag bits: 0x80000008 becomes 0x80000000. An invalid register number stays 0.
  return GetBaseAddressReg(RegNrBaseAddress) & ~0xFu;
}

// The window getters answer 0 or null for a device index outside 0 to 14.
unsigned PciCard::GetBankSize(int LogDevNdx) {
  // A row that is not set up also has size 0, so 0 means no usable window in either case.
  return ValidDevice(LogDevNdx) ? K5Devices.DevSize[LogDevNdx] : 0;
}

// For a port window the pointer holds the first port number and must not be dereferenced.
void* PciCard::GetMapAddresspApp(int LogDevNdx) {
  return ValidDevice(LogDevNdx) ? K5Devices.pApp[LogDevNdx] : nullptr;
}

void* PciCard::GetAppPointer(int LogDevNdx) { return GetMapAddresspApp(LogDevNdx); }

void* PciCard::GetMapAddresspSys(int LogDevNdx) {
  return ValidDevice(LogDevNdx) ? K5Devices.pSys[LogDevNdx] : nullptr;
}

PCIBRIDGETYPE PciCard::GetPciBridgeType() { return PciBridgeType; }

int PciCard::GetRegBank16m() { return bank16m; }

int PciCard::GetCpuBusFrequency() { return CpuBusFrequency; }

// Hands out the header as stored in the object, without reading the card again.
void PciCard::GetBusDataSelectedCard(PCIBUSDATA* pPciBusData) {
  if (pPciBusData != nullptr) std::memcpy(pPciBusData, &PciBusData, sizeof PciBusData);
}

// The caller's buffer must hold 2410 bytes: the longest text of any header is
// 2409 characters.
void PciCard::GetBusDataSelectedCardText(char* pAppBuffer) {
  if (pAppBuffer == nullptr) return;
  const std::string text = BusDataText(PciBusData);
  // The extra byte is the terminating NUL, which the 2410 bytes include.
  std::memcpy(pAppBuffer, text.c_str(), text.size() + 1);
}

// Writes the stored header back to the position FindCard recorded, so changes to PciBusData have
// to be made first. Before a card is claimed the position is bus 0, device 0, function 0 and the
// header all zeros, so a claimed card is a precondition.
void PciCard::SetBusData() {
  KS_setBusData(&PciBusData.ksPciBusData, static_cast<uint32_t>(PciBusData.bus),
                SlotField(static_cast<uint32_t>(PciBusData.device),
                          static_cast<uint32_t>(PciBusData.function)),
                KS_BUS_PCI);
}

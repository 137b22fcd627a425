// The card's memory windows and port windows, the windows a selected card
// needs, the bridge programming after mapping, the decode registers, and the
// PCI configuration space through the configuration ports.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "card/board.h"
#include "card/epm.h"
#include "card/quorio.h"
#include "hw/registers.h"
#include "card/reports.h"
#include "platform/kit/kit.h"
#include "platform/mmio.h"
#include "platform/os/os.h"

namespace {

// Opens the windows through which the library reaches a card's memory, registers and ports, and
// closes the memory windows again. MapDefaultPhysMem drives the sequence for a selected card:
// windows go through MapPhysMem or MapIO, and InitInternalRegs programs the bridge once its
// registers can be reached. The methods share the K5Devices table, where a non-null pApp entry
// means that the device is already mapped. On a GT-64115 the register window has to come first,
// because the size check, the refusal check and the flash placement all read it. Configuration
// space is reached apart from these windows, through an address port and a data port.
constexpr uint32_t M = 1024 * 1024;

// Results of the window operations.
constexpr int kWindowAbsent = 35;  // absent or refused
// These results are also row keys of kInitQuorTexts in reports.cpp; a value without a row there is
// reported as not classified.
constexpr int kKitFailed = 36;     // the kit could not map a window or enable the ports
constexpr int kUnmapFailed = 37;

constexpr uint32_t kMapFlags = 0x405;
constexpr uint32_t kBoardIoFlags = 0x40405;
constexpr uint32_t kConfigPortFlags = 0x40400;
constexpr uint32_t kConfigAddressPort = 0xCF8;
constexpr uint32_t kConfigDataPort = 0xCFC;
constexpr uint32_t kConfigPortCount = 2;

constexpr const char* kMissingWindowFormat = "DevGroup: %u LogDevNdx: %i BaseAdress: %.8X h";

// The char cast makes the offset count bytes, as the constants in registers.h do.
volatile void* Register(void* window, uint32_t offset) {
  return static_cast<volatile char*>(window) + offset;
}

// Where the flash (device 10) and the EPROM (device 11) of a GT-64115 card
// lie, chosen by bits 20 and 21 of the boot device parameters.
struct FlashPlacement {
  uint32_t group;
  uint32_t offset;
};

struct FlashEpromPlacement {
  FlashPlacement flash;
  FlashPlacement eprom;
};

// The two placements mirror each other: whichever device boots lies 12 MB into the boot group, the
// other 8 MB into CS20.
constexpr FlashEpromPlacement kBootFromFlash = {{GT64115NdxCS3BOOT, 12 * M},
                                                {GT64115NdxCS20, 8 * M}};
constexpr FlashEpromPlacement kBootFromEprom = {{GT64115NdxCS20, 8 * M},
                                                {GT64115NdxCS3BOOT, 12 * M}};
constexpr uint32_t kFlashEpromSize = 1 * M;

// A pair of decode registers set from a base address register.
struct DecodeRemap {
  GT64115DEVICEGROUP group;  // whose bank size is added
  int window;                // must be mapped
  int baseAddressRegister;
  uint32_t low;
  uint32_t high;
};

constexpr DecodeRemap kScs2Remap = {GT64115NdxSCS32, GT64115NdxSCS2, 1, gt64115::kScs2DecodeLow,
                                    gt64115::kScs2DecodeHigh};
constexpr DecodeRemap kBootCsRemap = {GT64115NdxCS3BOOT, GT64115NdxBOOTCS, 3,
                                      gt64115::kBootCsDecodeLow, gt64115::kBootCsDecodeHigh};

// The bridge words written after mapping, in this order.
struct RegisterWrite {
  uint32_t offset;
  uint32_t value;
};

constexpr RegisterWrite kGt64115Init[] = {
    {gt64115::kAfterMap1, 0xFFFF},     {gt64115::kAfterMap2, 0},
    {gt64115::kAfterMap3, 0x1000000},  {gt64115::kAfterMap4, 0x1C000000},
    {gt64115::kAfterMap5, 0x1F000000}, {gt64115::kAfterMap0, 1},
};

constexpr uint8_t kBoardType16M[] = {13, 14};
constexpr uint32_t kRam16M = 16 * M;
constexpr uint32_t kRam4M = 4 * M;

// Bit 31 enables the configuration cycle. Bus 0, slot 3, function 0, offset 0x40 gives 0x80000000
// + 0x1800 + 0x40 = 0x80001840. The offset is not masked, so callers pass multiples of 4.
uint32_t ConfigAddress(UInt8 bus, UInt8 slot, UInt8 func, UInt8 offset) {
  return 0x80000000u | uint32_t{bus} << 16 | uint32_t(slot & 0x1F) << 11 |
         uint32_t(func & 0x7) << 8 | offset;
}

}  // namespace

// A device index outside 0 to 14 names no window: refused with 35 and a null
// address, without a report (there is no window to describe).
int PciCard::MapPhysMem(int LogDevNdx, void** pApp) {
  // Reads the table at the moment of returning, so a window mapped further down is handed out with
  // its new address and a failed one as null.
  auto answer = [&](int result) {
    if (pApp != nullptr) *pApp = ValidDevice(LogDevNdx) ? K5Devices.pApp[LogDevNdx] : nullptr;
    return result;
  };
  if (!ValidDevice(LogDevNdx)) return answer(kWindowAbsent);
  // Mapping is idempotent: selecting a card again keeps its windows and the addresses already
  // given out.
  if (K5Devices.pApp[LogDevNdx] != nullptr) return answer(0);

  const uint32_t group = K5Devices.DevGroup[LogDevNdx];
  const uint32_t base = GetBaseAddress(static_cast<int>(group));
  if (base == 0) {
    InitQuorErrorReport(kWindowAbsent);
    v_PrintInformation("Additional Error information (A):", kMissingWindowFormat, group,
                       LogDevNdx, base);
    return answer(kWindowAbsent);
  }

  void* const registers = K5Devices.pApp[GT64115NdxINTREGMEM];
  // While the register window itself is being mapped, registers is still null and these checks are
  // skipped; they could not be read yet.
  if (PciBridgeType == GT64115Bridge && registers != nullptr) {
    // The flash and EPROM entries depend on a bridge register, so they can be filled only now. In
    // MapDefaultPhysMem the EPM window, mapped right after the registers, brings this about.
    if (!EpromAndFlashSwitchDone) SwitchEpromAndFlash();
    const uint32_t refusal = mmio_read32(Register(registers, gt64115::kWindowRefusal));
    // The mask keeps the shift within 0 to 31 when the difference is negative: device 8 tests bit
    // 0, device 9 gives -1 and tests bit 31, device 10 tests bit 30.
    const bool refused = refusal & (1u << ((8 - LogDevNdx) & 31));
    if (GT64115GetSizeOfAddrSpace(static_cast<GT64115DEVICEGROUP>(group)) == 0 || refused) {
      InitQuorErrorReport(kWindowAbsent);
      v_PrintInformation("Additional Error information (B):", kMissingWindowFormat, group,
                         LogDevNdx, base);
      return answer(kWindowAbsent);
    }
  }

  const uint32_t physical = base + K5Devices.DevOffset[LogDevNdx];
  const Error error = KS_mapPhysMem(&K5Devices.pApp[LogDevNdx], &K5Devices.pSys[LogDevNdx],
                                    physical, K5Devices.DevSize[LogDevNdx], kMapFlags);
  if (error != KS_OK) {
    // Null marks the device as unmapped, so a later call tries again and UnMapPhysMem passes over
    // it.
    K5Devices.pApp[LogDevNdx] = nullptr;
    K5Devices.pSys[LogDevNdx] = nullptr;
    msgError(error, "\xBB" "MapPhysMem" "\xAB",
             "Error when mapping physical Memory [BaseAddress: 0x%x]", physical);
    return answer(kKitFailed);
  }
  return answer(0);
}

// A device index outside 0 to 14 is refused like an absent window: 35 and a
// null port.
int PciCard::MapIO(int LogDevNdx, void** pApp) {
  if (!ValidDevice(LogDevNdx)) {
    if (pApp != nullptr) *pApp = nullptr;
    return kWindowAbsent;
  }
  Error result = KS_OK;
  if (K5Devices.pApp[LogDevNdx] == nullptr) {
    const uint32_t base = GetBaseAddress(static_cast<int>(K5Devices.DevGroup[LogDevNdx]));
    result = KS_enableIoRange(base, K5Devices.DevSize[LogDevNdx], kBoardIoFlags);
    // Marks the entry as a port number rather than a mapped address; without it UnMapPhysMem would
    // hand the number to KS_unmapPhysMem.
    K5Devices.ContainsIOMap[LogDevNdx] = true;
    // The port base is carried in the pointer field and must not be dereferenced;
    // LocalCpuSoftReset casts it back to a number for KS_outpb.
    K5Devices.pApp[LogDevNdx] = reinterpret_cast<void*>(static_cast<uintptr_t>(base));
  }
  if (pApp != nullptr) *pApp = K5Devices.pApp[LogDevNdx];
  return result;
}

// Goes on after a failure so that the remaining windows are still released; one failure is enough
// for the result to be 37.
int PciCard::UnMapPhysMem() {
  int result = 0;
  for (int i = 0; i < kLogicalDevices; ++i) {
    if (K5Devices.pApp[i] == nullptr || K5Devices.ContainsIOMap[i]) continue;
    const Error error = KS_unmapPhysMem(K5Devices.pApp[i]);
    if (error != KS_OK) {
      msgError(error, "\xBB" "unmapPhysMem" "\xAB", "Error when unmapping physical memory");
      result = kUnmapFailed;
    }
  }
  ClearMemspacePointers();
  // The doorbell may have pointed into the register window just closed.
  irflag1 = &irflag1_;
  return result;
}

int PciCard::MapDefaultPhysMem() {
  int result = 0;
  switch (PciBridgeType) {
    case GT64115Bridge:
      // Must precede the other windows: with the registers mapped, MapPhysMem can check the size
      // and refusal of each one that follows.
      result = MapPhysMem(GT64115NdxINTREGMEM, nullptr);
      if (result != 0) return result;
      InitInternalRegs();
      result = MapPhysMem(GT64115NdxEPM, nullptr);
      // The size of a RAM window that is mapped already stays: its mapping
      // has that size, and every bound on card RAM is taken from it.
      if (void* epmchip = K5Devices.pApp[GT64115NdxEPM];
          epmchip != nullptr && K5Devices.pApp[GT64115NdxSCS0] == nullptr) {
        // The board type is read through the EPM window, and the RAM size must be settled before
        // SCS0 is mapped with it. Types 13 and 14 get 16 MB, every other value 4 MB.
        const uint8_t boardType = epm::Read(epmchip, epm::BoardType);
        const bool ram16M = std::find(std::begin(kBoardType16M), std::end(kBoardType16M),
                                      boardType) != std::end(kBoardType16M);
        K5Devices.DevSize[GT64115NdxSCS0] = ram16M ? kRam16M : kRam4M;
      }
      if (result == 0) result = MapPhysMem(GT64115NdxSCS0, nullptr);
      return result;
    case TX49Bridge:
      result = MapPhysMem(TX49Ndx16M, nullptr);
      if (result == 0) result = MapPhysMem(TX49Ndx1M, nullptr);
      if (result == 0) result = MapIO(TX49NdxIO, nullptr);
      // Comes last because it takes the doorbell address from the 1 MB window mapped above.
      if (result == 0) InitInternalRegs();
      return result;
    default:
      return 1;
  }
}

// Runs on every successful pass of MapDefaultPhysMem, so selecting a card again writes the bridge
// words again even though its windows stay mapped.
void PciCard::InitInternalRegs() {
  switch (PciBridgeType) {
    case GT64115Bridge:
      if (void* registers = K5Devices.pApp[GT64115NdxINTREGMEM])
        for (const RegisterWrite& w : kGt64115Init)
          mmio_write32(Register(registers, w.offset), w.value);
      break;
    case TX49Bridge:
      // If the configuration ports cannot be enabled, only the write to register 0x40 is left out;
      // the doorbell is still set.
      if (EnablePciConfig() == 0)
        write_pci_config(static_cast<UInt8>(PciBusData.bus), static_cast<UInt8>(PciBusData.device),
                         static_cast<UInt8>(PciBusData.function), tx49::kConfigReg40, 0);
      if (void* registers = K5Devices.pApp[TX49Ndx1M])
        irflag1 = reinterpret_cast<unsigned*>(static_cast<char*>(registers) + tx49::kDoorbell);
      break;
    default:
      break;
  }
}

void PciCard::SwitchEpromAndFlash() {
  void* const registers = K5Devices.pApp[GT64115NdxINTREGMEM];
  if (PciBridgeType != GT64115Bridge || registers == nullptr) return;
  const uint32_t params = mmio_read32(Register(registers, gt64115::kBootDeviceParams));
  // Either of the two bits is enough: 0x100000, 0x200000 and 0x300000 all select booting from
  // flash, and only 0 selects the EPROM.
  const FlashEpromPlacement& placement =
      (params & gt64115::kFlashEpromSwitchMask) ? kBootFromFlash : kBootFromEprom;
  const struct {
    int device;
    FlashPlacement at;
  } windows[] = {{GT64115NdxFLASH, placement.flash}, {GT64115NdxEPROM, placement.eprom}};
  for (const auto& w : windows) {
    K5Devices.DevGroup[w.device] = w.at.group;
    K5Devices.DevOffset[w.device] = w.at.offset;
    K5Devices.DevSize[w.device] = kFlashEpromSize;
  }
  // Set only after the table has been filled; the early return above leaves it clear, so a call
  // made before the registers are mapped does not count.
  EpromAndFlashSwitchDone = 1;
}

// Only the groups 0 to 3 have a bank size register; any other group is 0.
unsigned PciCard::GT64115GetSizeOfAddrSpace(GT64115DEVICEGROUP ndx) {
  void* const registers = K5Devices.pApp[GT64115NdxINTREGMEM];
  if (registers == nullptr || ndx < GT64115NdxSCS10 || ndx > GT64115NdxCS3BOOT) return 0;
  const uint32_t v = mmio_read32(Register(registers, gt64115::kBankSize0 + 4 * ndx));
  // The register holds the last offset of the bank, in 4 KB pages: 0x00FFF000 gives (0xFFF + 1) <<
  // 12 = 0x1000000, or 16 MB. Zero is kept apart because the formula would turn it into 4 KB.
  return v == 0 ? 0 : ((v >> 12) + 1) << 12;
}

namespace {

// Does nothing unless the registers and the named window are mapped and the bank has a size.
void Remap(PciCard& card, const DecodeRemap& remap) {
  void* const registers = card.K5Devices.pApp[GT64115NdxINTREGMEM];
  if (registers == nullptr) return;
  const uint32_t size = card.GT64115GetSizeOfAddrSpace(remap.group);
  if (size == 0 || card.K5Devices.pApp[remap.window] == nullptr) return;
  const uint32_t base = card.GetBaseAddress(remap.baseAddressRegister);
  // Both bounds drop the top four address bits and count in megabytes: base 0xE8000000 with size
  // 0x400000 writes 0x80 here and 0x84 below.
  mmio_write32(Register(registers, remap.low), (base & 0x0FFFFFFF) >> 20);
  mmio_write32(Register(registers, remap.high), ((base + size) & 0x0FFFFFFF) >> 20);
}

}  // namespace

void PciCard::GT64115RemapSCS2() { Remap(*this, kScs2Remap); }

void PciCard::GT64115RemapBootCS() { Remap(*this, kBootCsRemap); }

// The flag is set only on success, so a failed attempt is repeated by the next call, while later
// calls after a success cost nothing.
int PciCard::EnablePciConfig() {
  if (PciCfgSpaceEnabled) return 0;
  const int result = EnableIoPciCfg();
  if (result == 0) PciCfgSpaceEnabled = 1;
  return result;
}

// Shows nothing until EnablePciConfig has succeeded. The box is opened directly because
// v_PrintInformation would cut the dump to 199 characters; MsgToScr therefore does not silence it.
void PciCard::ReadConfig(UInt8 bus, UInt8 slot, UInt8 func) {
  if (!PciCfgSpaceEnabled) return;
  char title[256];
  std::snprintf(title, sizeof title, "PCI configuration: bus %u, slot: %u, function %u!", bus,
                slot, func);
  char dump[4096];
  early_dump_pci_device(bus, slot, func, dump);
  varix::os::MessageBox(dump, title, varix::os::MB_OK);
}

int EnableIoPciCfg() {
  const Error error = KS_enableIoRange(kConfigAddressPort, kConfigPortCount, kConfigPortFlags);
  if (error == KS_OK) return 0;
  msgError(error, "\xBB" "EnableIoPciCfg" "\xAB",
           "Error when enabling IO range [BaseAddress: 0x%x]", kConfigAddressPort);
  return kKitFailed;
}

UInt32 read_pci_config(UInt8 bus, UInt8 slot, UInt8 func, UInt8 offset) {
  // The address port selects which register the data port stands for, so this write must come
  // immediately before the data access, here and in write_pci_config.
  KS_outpd(kConfigAddressPort, ConfigAddress(bus, slot, func, offset));
  return KS_inpd(kConfigDataPort);
}

void write_pci_config(UInt8 bus, UInt8 slot, UInt8 func, UInt8 offset, UInt32 val) {
  KS_outpd(kConfigAddressPort, ConfigAddress(bus, slot, func, offset));
  KS_outpd(kConfigDataPort, val);
}

// The buffer must hold 898 bytes, the dump of any configuration space.
void early_dump_pci_device(UInt8 bus, UInt8 slot, UInt8 func, char* buffer) {
  if (buffer == nullptr) return;
  // The worst case fits exactly: 32 characters of heading with a three-digit function, 16 row
  // labels of 6, 256 bytes of 3, a newline and the terminator make 898.
  char text[898];
  int n = std::snprintf(text, sizeof text, "pci 0000:%02x:%02x.%d config space:", bus, slot, func);
  for (unsigned offset = 0; offset < 256; offset += 4) {
    if (offset % 16 == 0) n += std::snprintf(text + n, sizeof text - n, "\n  %02x:", offset);
    // Reads 64 words; the loop below prints each from its low byte up, so the bytes appear in the
    // order of their offsets.
    const UInt32 word = read_pci_config(bus, slot, func, static_cast<UInt8>(offset));
    for (int byte = 0; byte < 4; ++byte)
      n += std::snprintf(text + n, sizeof text - n, " %02x", (word >> (8 * byte)) & 0xFF);
  }
  std::snprintf(text + n, sizeof text - n, "\n");
  // Copies only the finished text with its terminator, so the caller's buffer is untouched until
  // all reads are done.
  std::memcpy(buffer, text, std::strlen(text) + 1);
}

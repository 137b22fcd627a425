// A controller card as the library addresses it: where it sits on the PCI
// bus, which bridge it carries, the configuration header read at discovery,
// its fifteen logical device windows, and the state that the mailbox link,
// the card timer and the interrupt path keep per card.
//
// The methods are spread over units by concern: discovery and bus data
// (board.cpp), windows and bridge registers (windows.cpp), the mailbox
// (mailbox.cpp), the command link (link.cpp), the timer and resets
// (timer.cpp) and the interrupt path (interrupt_event.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "varix/varix.h"

class InterruptHandler;
struct GDC;
struct SYSGLOBAL;

using UInt8 = uint8_t;
using UInt32 = uint32_t;

// Logical device indexes of a GT-64115 card.
enum {
  GT64115NdxSCS0 = 0,
  GT64115NdxSCS1 = 1,
  GT64115NdxSCS2 = 2,
  GT64115NdxSCS3 = 3,
  GT64115NdxCS0 = 4,
  GT64115NdxCS1 = 5,
  GT64115NdxCS2 = 6,
  GT64115NdxCS3 = 7,
  GT64115NdxBOOTCS = 8,
  GT64115NdxINTREGMEM = 9,
  GT64115NdxFLASH = 10,
  GT64115NdxEPROM = 11,
  GT64115NdxUART = 12,
  GT64115NdxEPM = 13,
  GT64115NdxFLEX = 14,
  GT64115NdxLast = 15
};

// Logical device indexes of a TX49 card.
enum {
  TX49Ndx16M = 0,
  TX49Ndx1M = 1,
  TX49Ndx512M = 2,
  TX49NdxIO = 3,
  TX49NdxLast = 4
};

// Base address register groups of the GT-64115 (index into pBaseAddresses).
enum GT64115DEVICEGROUP {
  GT64115NdxSCS10 = 0,
  GT64115NdxSCS32 = 1,
  GT64115NdxCS20 = 2,
  GT64115NdxCS3BOOT = 3,
  GT64115NdxIntMem = 4,
  GT64115NdxIntIO = 5
};

// Base address registers of the TX49.
enum {
  TX49NdxBA0 = 0,
  TX49NdxBA1 = 1,
  TX49NdxBA2 = 2,
  TX49NdxBA3 = 3,
  TX49NdxBA4 = 4,
  TX49NdxBA5 = 5
};

inline constexpr int kLogicalDevices = 15;

// Whether `LogDevNdx` names one of a card's logical devices.
inline constexpr bool ValidDevice(int LogDevNdx) {
  return LogDevNdx >= 0 && LogDevNdx < kLogicalDevices;
}

// The logical device table of one card, six parallel arrays.
struct K5DEVICES {
  void* pApp[kLogicalDevices];  // process address; first port number for a port window
  void* pSys[kLogicalDevices];  // kernel-level address
  bool ContainsIOMap[kLogicalDevices];
  uint32_t DevGroup[kLogicalDevices];  // base address register index
  uint32_t DevOffset[kLogicalDevices];
  uint32_t DevSize[kLogicalDevices];
};

// One 64-bit address seen four ways: the link's stream positions.
union UPTR {
  void* vptr;
  char* cptr;
  int32_t* iptr;
  double* dptr;
};
static_assert(sizeof(UPTR) == 8);

// A bridge that the bus scan found: where it sits, its header as read, and
// the list word it matched.
struct BusMatch {
  uint32_t bus;
  uint32_t slot;
  uint32_t word;
  KSPciBusData header;
};

// The devices on the bus (function 0 of each slot, bus by bus and slot by
// slot) whose ids are among the first `Items` words of `ListDeviceId`, the
// first matching word for each; every header is read once, and the scan
// ends after `wanted` matches. Both bridge kinds share one count.
std::vector<BusMatch> ScanBus(const int* ListDeviceId, int Items, size_t wanted);

class PciCard {
 public:
  explicit PciCard(int CardNumber);
  ~PciCard();
  PciCard(const PciCard&) = delete;
  PciCard& operator=(const PciCard&) = delete;

  // Discovery and bus data.
  // Takes the `BoardNumber`-th match of one scan of the bus, so that a
  // search reads the bus once for all its card numbers.
  int FindCard(int BoardNumber, const std::vector<BusMatch>& matches);
  void SetupDevices();
  void ClearMemspacePointers();
  int GetBoardType();
  unsigned GetDevSizeRAM();
  int GetOffsetDpramMask();
  unsigned GetBaseAddressReg(int RegNrBaseAddress);
  unsigned GetBaseAddress(int RegNrBaseAddress);
  unsigned GetBankSize(int LogDevNdx);
  void* GetMapAddresspApp(int LogDevNdx);
  void* GetAppPointer(int LogDevNdx);
  void* GetMapAddresspSys(int LogDevNdx);
  PCIBRIDGETYPE GetPciBridgeType();
  int GetRegBank16m();
  int GetCpuBusFrequency();
  void GetBusDataSelectedCard(PCIBUSDATA* pPciBusData);
  void GetBusDataSelectedCardText(char* pAppBuffer);
  void SetBusData();

  // Windows and bridge registers.
  int MapPhysMem(int LogDevNdx, void** pApp);
  int MapIO(int LogDevNdx, void** pApp);
  int UnMapPhysMem();
  int MapDefaultPhysMem();
  void InitInternalRegs();
  void SwitchEpromAndFlash();
  unsigned GT64115GetSizeOfAddrSpace(GT64115DEVICEGROUP ndx);
  void GT64115RemapSCS2();
  void GT64115RemapBootCS();
  int EnablePciConfig();
  void ReadConfig(UInt8 bus, UInt8 slot, UInt8 func);

  // Mailbox.
  void GetpMxiDev(MXIDEV** mxidev);
  int InitMxiDevice();
  int GetConfigs();
  void GetpGDC(int an, GDC** pgdc);
  // False when the card did not free the semaphore within a bound; the
  // caller then does not hold it and must not reset it.
  bool SetTermIOSema(TSEMUSAGE val, int to);
  void ResetTermIOSema();
  void GetpCI(int** out);
  void GetpCD(double** out);
  void GetpSysGlobal(SYSGLOBAL** out);
  unsigned GetpOSTRACE(void** out);
  unsigned GetpHANDSHAKE(void** out);

  // Command link.
  void RstMxiPtrs();
  int TxWaitCommand();
  int RxWaitResult(int command);
  int RxWaitResultZ(int command);
  int RxWaitCommand(int command);
  void OpCodeToLink(unsigned OpCode);
  int OpCodeToLinkC(unsigned OpCode);
  int OpCodeToLinkW(unsigned OpCode);
  int OpCodeToLinkZ(unsigned OpCode);
  void ByteToLink(char* value);
  void LongToLink(int32_t* value);
  void DoubleToLink(double* value);
  void WriteLink(char* Buffer, unsigned Count, unsigned BytesToAlign);
  int ByteFromLink(char* value);
  int ByteFromLinkVoid();
  int LongFromLink(int32_t* value);
  int DoubleFromLink(double* value);
  void ReadLink(char* Buffer, unsigned Count, unsigned BytesToAlign);
  void ClearFatalAccessErrors();

  // Timer, delay and processor resets.
  int ReadTimer();
  int CheckRunningTimer();
  bool CheckTimeDiff(double TimeOut, bool trigger);
  void Delay(double TimeoutSeconds);
  // What a busy wait looks at as it runs: true when the wait may end. It
  // refers to a callable that outlives the wait.
  class Ended {
   public:
    template <typename F>
    explicit Ended(const F& f)
        : f_(&f), call_([](const void* p) { return (*static_cast<const F*>(p))(); }) {}
    bool operator()() const { return call_(f_); }

   private:
    const void* f_;
    bool (*call_)(const void*);
  };
  // Delay that also ends once `ended` (if not null) holds; it looks at once
  // and then ever less often, about eight times in 0.0001 s.
  void DelayUntil(double TimeoutSeconds, const Ended* ended);
  void LocalCpuWarmReset();
  void LocalCpuSoftReset(int param);
  void FlexReset();

  // Interrupt path.
  int InstallEvent();
  int InstallInterrupt();
  void DeinstallInterrupt();
  void DeinstallEvent();
  int SetBoardIntRoutine(InterruptRoutine func);
  int ResetBoardIntRoutine();
  int SetInterruptMask(int i_IRQMaskBits);
  int SimulateInterrupt();

  // Members, in this order.
  int MyCardNumber;
  int MyBoardIsEnumerated;
  int PciCfgSpaceEnabled;
  PCIBRIDGETYPE PciBridgeType;
  int bank16m;
  int FatalAccessErrors;
  int CpuBusFrequency;
  int EpromAndFlashSwitchDone;
  int TStart;
  int* pCI;
  double* pCD;
  UPTR MXITxPtr;
  UPTR MXIRxPtr;
  MXIDEV* pMxiDev;
  GDC* pGDC;
  SYSGLOBAL* pSysGlobal;
  void* pOsTrace;
  unsigned SizeOsTrace;
  void* pHandShake;
  unsigned SizeHandShake;
  void* pPciBusHostConfig;
  unsigned SizePciBusHostConfig;
  int OffsetDpramMask;
  unsigned irflag1_;  // stands in for the doorbell on cards without one
  K5DEVICES K5Devices;
  PCIBUSDATA PciBusData;
  InterruptHandler* MyInterruptHandler;
  unsigned* irflag1;  // where the link rings the doorbell
};

// Timer ticks per second of a card with `bridge`: the clock its operating
// system announced when it is above 0 and the card timer can measure a
// slice of the busy wait at it, else the bridge's default (0 for an unknown
// bridge).
int TimerClock(PCIBRIDGETYPE bridge, int announced);

// Configuration access through the configuration ports (mechanism #1).
int EnableIoPciCfg();
UInt32 read_pci_config(UInt8 bus, UInt8 slot, UInt8 func, UInt8 offset);
void write_pci_config(UInt8 bus, UInt8 slot, UInt8 func, UInt8 offset, UInt32 val);
void early_dump_pci_device(UInt8 bus, UInt8 slot, UInt8 func, char* buffer);

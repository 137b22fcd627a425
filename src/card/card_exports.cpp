// The exports of the card layer: the command link, the card and mailbox
// functions that forward to a card object, the liveness probe, the opcode
// post under the card's mutex, and the physical-memory functions.
//
// Card numbers index the card objects. A number outside 0 to 7, or one whose
// object was never created or was closed, reaches no card: such a call
// answers the export's failure code, a null pointer or zeros, or does
// nothing, as each export says.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

#include "card/link.h"
#include "card/quorio.h"
#include "varix/opcodes.h"
#include "varix/varix.h"

namespace {

constexpr int kBadCardNumber = 50;

constexpr uint32_t kAllocRetryFlags = 5;

// The timer of a GT-64115 card counts this many ticks per microsecond.
constexpr int kTimerTicksPerMicrosecond = 70;

constexpr double kProbeSlice = 0.1;    // seconds of card time per probe slice
constexpr double kProbeSettle = 0.005;  // seconds before posting over an untaken command
// A slice also ends after this many seconds of host time, should the card
// timer stop while the probe watches it.
constexpr double kProbeSliceHostBound = 10 * kProbeSlice;

// Calls `method` on the card object of `CardNr`; `otherwise` without one.
template <typename R, typename... Params, typename... Args>
R OnCard(int CardNr, R otherwise, R (PciCard::*method)(Params...), Args&&... args) {
  PciCard* card = CardObject(CardNr);
  return card != nullptr ? (card->*method)(std::forward<Args>(args)...) : otherwise;
}

template <typename... Params, typename... Args>
void OnCard(int CardNr, void (PciCard::*method)(Params...), Args&&... args) {
  if (PciCard* card = CardObject(CardNr)) (card->*method)(std::forward<Args>(args)...);
}

// The pointer getters store null when there is no card object.
template <typename T>
void GetPointer(int CardNr, void (PciCard::*method)(T**), T** out) {
  if (PciCard* card = CardObject(CardNr))
    (card->*method)(out);
  else if (out != nullptr)
    *out = nullptr;
}

// Without a card object the readers read nothing: the value becomes 0 and
// the count is 0.
template <typename T>
int ReadItem(int CardNr, int (PciCard::*method)(T*), T* value) {
  if (PciCard* card = CardObject(CardNr)) return (card->*method)(value);
  if (value != nullptr) *value = T{};
  return 0;
}

// Time split of the probe: whole slices of 0.1 s and the rest. A negative
// (or not-a-number) duration counts as 0: the probe posts and looks once.
struct ProbeTime {
  unsigned slices;
  double rest;
};

ProbeTime SplitProbeTime(double seconds) {
  if (!(seconds > 0)) return {0, 0};
  const double slices = std::trunc(seconds / kProbeSlice);
  if (slices >= static_cast<double>(std::numeric_limits<unsigned>::max()))
    return {std::numeric_limits<unsigned>::max(), 0};
  return {static_cast<unsigned>(slices), seconds - slices * kProbeSlice};
}

bool Taken(MXIDEV* mailbox) { return Command(mailbox) == 0; }

// Watches the command word without pausing until the card has taken the
// probe or `seconds` of card time have passed.
bool WatchForTake(PciCard& card, MXIDEV* mailbox, double seconds) {
  card.CheckTimeDiff(0, true);
  const auto host_deadline =
      std::chrono::steady_clock::now() +
      std::chrono::duration<double>(std::max(seconds, kProbeSliceHostBound));
  while (!Taken(mailbox) && !card.CheckTimeDiff(seconds, false) &&
         std::chrono::steady_clock::now() < host_deadline) {
  }
  return Taken(mailbox);
}

// The probe proper, with the card's mutex held (or not to be had).
int ProbeCard(int CardNr, double TimeoutSeconds) {
  PciCard* card = MiniPortDriverIsOpen() ? CardObject(CardNr) : nullptr;
  if (card == nullptr) return 0;
  card->GetpMxiDev(nullptr);
  MXIDEV* mailbox = card->pMxiDev;
  if (mailbox == nullptr || !card->CheckRunningTimer()) return 0;

  if (!Taken(mailbox)) card->Delay(kProbeSettle);
  card->OpCodeToLink(DUMMY);

  const ProbeTime time = SplitProbeTime(TimeoutSeconds);
  for (unsigned slice = 0; slice < time.slices; ++slice)
    if (WatchForTake(*card, mailbox, kProbeSlice)) return 1;
  if (time.rest != 0) WatchForTake(*card, mailbox, time.rest);
  return Taken(mailbox) ? 1 : 0;
}

}  // namespace

// --- Command link -----------------------------------------------------------

void qvMXI_RstMxiPtrs(int CardNr) { OnCard(CardNr, &PciCard::RstMxiPtrs); }

int qvMXI_TxWaitCommand(int CardNr) { return OnCard(CardNr, kLinkNotTaken, &PciCard::TxWaitCommand); }

int qvMXI_RxWaitResult(int CardNr, int command) {
  return OnCard(CardNr, kLinkTimeout, &PciCard::RxWaitResult, command);
}

void qvMXI_OpCodeToLink(int CardNr, unsigned OpCode) {
  OnCard(CardNr, &PciCard::OpCodeToLink, OpCode);
}

int qvMXI_OpCodeToLinkC(int CardNr, unsigned OpCode) {
  return OnCard(CardNr, kLinkTimeout, &PciCard::OpCodeToLinkC, OpCode);
}

int qvMXI_OpCodeToLinkW(int CardNr, unsigned OpCode) {
  return OnCard(CardNr, kLinkTimeout, &PciCard::OpCodeToLinkW, OpCode);
}

int qvMXI_OpCodeToLinkZ(int CardNr, unsigned OpCode) {
  return OnCard(CardNr, kLinkTimeout, &PciCard::OpCodeToLinkZ, OpCode);
}

void qvMXI_ByteToLink(int CardNr, char* value) { OnCard(CardNr, &PciCard::ByteToLink, value); }

void qvMXI_LongToLink(int CardNr, int32_t* value) { OnCard(CardNr, &PciCard::LongToLink, value); }

void qvMXI_DoubleToLink(int CardNr, double* value) {
  OnCard(CardNr, &PciCard::DoubleToLink, value);
}

void qvMXI_WriteLink(int CardNr, char* Buffer, unsigned Count, unsigned BytesToAlign) {
  OnCard(CardNr, &PciCard::WriteLink, Buffer, Count, BytesToAlign);
}

int qvMXI_ByteFromLink(int CardNr, char* value) {
  return ReadItem(CardNr, &PciCard::ByteFromLink, value);
}

int qvMXI_ByteFromLinkVoid(int CardNr) { return OnCard(CardNr, 0, &PciCard::ByteFromLinkVoid); }

int qvMXI_LongFromLink(int CardNr, int32_t* value) {
  return ReadItem(CardNr, &PciCard::LongFromLink, value);
}

int qvMXI_DoubleFromLink(int CardNr, double* value) {
  return ReadItem(CardNr, &PciCard::DoubleFromLink, value);
}

// Without a card object the caller's buffer is left as it is.
void qvMXI_ReadLink(int CardNr, char* Buffer, unsigned Count, unsigned BytesToAlign) {
  OnCard(CardNr, &PciCard::ReadLink, Buffer, Count, BytesToAlign);
}

// Sends the count word as stored, the listed axes and the extra words its
// flags announce, and clears flags 31 and 29 in the caller's record. Words
// past the end of the record (a count above 18) go out as 0: the stream
// keeps the shape the card expects and nothing outside the record is read.
void qvMXI_SendAchsTab(int CardNr, AS* as) {
  PciCard* card = CardObject(CardNr);
  if (card == nullptr || as == nullptr) return;
  const uint32_t unoa = static_cast<uint32_t>(as->unoa);
  size_t words = unoa & AS_COUNT_MASK;
  if (unoa & AS_FLAG_INDEX_WORD) {
    as->unoa = static_cast<int32_t>(static_cast<uint32_t>(as->unoa) & ~AS_FLAG_INDEX_WORD);
    words += 1;
  }
  if (unoa & AS_FLAG_TWO_WORDS) {
    as->unoa = static_cast<int32_t>(static_cast<uint32_t>(as->unoa) & ~AS_FLAG_TWO_WORDS);
    words += 2;
  }
  int32_t word = static_cast<int32_t>(unoa);
  card->LongToLink(&word);
  for (size_t i = 0; i < words; ++i) {
    word = i < AS_MAX_AXES ? as->san[i] : 0;
    card->LongToLink(&word);
  }
}

void qv_ClearFatalAccessErrors(int CardNr) { OnCard(CardNr, &PciCard::ClearFatalAccessErrors); }

// The wait for the mutex bounds the post; its outcome does not stop it.
void qvMXI_OpCodeToLinkMTX(int CardNr, unsigned OpCode) {
  const CardGuard lock(CardNr);
  OnCard(CardNr, &PciCard::OpCodeToLink, OpCode);
}

// Whether the card's operating system takes commands: posts the liveness
// opcode and watches the command word for up to `TimeoutSeconds` of card
// time. Leaves the poll counter and the stream pointers alone.
int qvMXI_CheckOrvexRunning(int CardNr, const double TimeoutSeconds) {
  const CardGuard lock(CardNr);
  return ProbeCard(CardNr, TimeoutSeconds);
}

// --- Card, mailbox and memory functions ------------------------------------

void qvMXI_GetpGDC(int CardNr, int an, GDC** pGdC) {
  if (PciCard* card = CardObject(CardNr))
    card->GetpGDC(an, pGdC);
  else if (pGdC != nullptr)
    *pGdC = nullptr;
}

void qvMXI_GetpMxiDev(int CardNr, MXIDEV** pMxiDev) {
  GetPointer(CardNr, &PciCard::GetpMxiDev, pMxiDev);
}

void qvMXI_GetpCI(int CardNr, int** pCI) { GetPointer(CardNr, &PciCard::GetpCI, pCI); }

void qvMXI_GetpCD(int CardNr, double** pCD) { GetPointer(CardNr, &PciCard::GetpCD, pCD); }

void qvMXI_GetpSysGlobal(int CardNr, SYSGLOBAL** pSysGlobal) {
  GetPointer(CardNr, &PciCard::GetpSysGlobal, pSysGlobal);
}

// The trace and handshake getters act on the selected card; without its
// object they give null and size 0.
unsigned qvMXI_GetpOSTRACE(void** pOSTRACE) {
  if (PciCard* card = CardObject(SelectedCard())) return card->GetpOSTRACE(pOSTRACE);
  if (pOSTRACE != nullptr) *pOSTRACE = nullptr;
  return 0;
}

unsigned qvMXI_GetpHANDSHAKE(void** pHANDSHAKE) {
  if (PciCard* card = CardObject(SelectedCard())) return card->GetpHANDSHAKE(pHANDSHAKE);
  if (pHANDSHAKE != nullptr) *pHANDSHAKE = nullptr;
  return 0;
}

void qv_Delay(int CardNr, double TimeoutSeconds) {
  OnCard(CardNr, &PciCard::Delay, TimeoutSeconds);
}

void qv_LocalCpuWarmReset(int CardNr) { OnCard(CardNr, &PciCard::LocalCpuWarmReset); }

void qv_LocalCpuSoftReset(int CardNr) { OnCard(CardNr, &PciCard::LocalCpuSoftReset, 0); }

void qv_LocalCpuSoftReset2(int CardNr, int param) {
  OnCard(CardNr, &PciCard::LocalCpuSoftReset, param);
}

void qv_FlexReset(int CardNr) { OnCard(CardNr, &PciCard::FlexReset); }

PCIBRIDGETYPE qv_GetPciBridgeType(int CardNr) {
  return OnCard(CardNr, UnknownBridge, &PciCard::GetPciBridgeType);
}

int qv_GetRegBank16m(int CardNr) { return OnCard(CardNr, 0, &PciCard::GetRegBank16m); }

unsigned qv_GetDevSizeRAM(int CardNr) { return OnCard(CardNr, 0u, &PciCard::GetDevSizeRAM); }

int qv_GetOffsetDpramMask(int CardNr) { return OnCard(CardNr, 0, &PciCard::GetOffsetDpramMask); }

char* GetAppPointerSCS0(int CardNr) {
  PciCard* card = CardObject(CardNr);
  return card != nullptr ? static_cast<char*>(card->GetAppPointer(GT64115NdxSCS0)) : nullptr;
}

// A number outside 0 to 7 gives 272 zero bytes, and so does a number
// without a card object.
void qv_GetBusDataSelectedCard(int CardNr, void* pPciBusData) {
  auto* data = static_cast<PCIBUSDATA*>(pPciBusData);
  if (PciCard* card = CardObject(CardNr))
    card->GetBusDataSelectedCard(data);
  else if (data != nullptr)
    std::memset(data, 0, sizeof *data);
}

void qv_GetBusDataSelectedCardText(int CardNr, char* pAppBuffer) {
  if (PciCard* card = CardObject(CardNr))
    card->GetBusDataSelectedCardText(pAppBuffer);
  else if (pAppBuffer != nullptr)
    pAppBuffer[0] = '\0';
}

// 50 for a number outside 0 to 7, and for a number without a card object.
int qv_MapPhysMem(int CardNr, int DevNdx, void** pApp) {
  if (PciCard* card = CardObject(CardNr)) return card->MapPhysMem(DevNdx, pApp);
  if (pApp != nullptr) *pApp = nullptr;
  return kBadCardNumber;
}

// Microseconds on a GT-64115 card (70 ticks each); 0 without a card object.
int qv_ReadTimer(int CardNr) {
  return OnCard(CardNr, 0, &PciCard::ReadTimer) / kTimerTicksPerMicrosecond;
}

unsigned QV_allocPhysMem(void** VirtualAdr, void** SysAdr, unsigned* PhysAdr, unsigned size,
                         unsigned Flags) {
  return static_cast<unsigned>(KS_allocPhysMem(VirtualAdr, SysAdr, PhysAdr, size, Flags));
}

unsigned allocPhysMem(void** VirtualAdr, unsigned* PhysAdr, unsigned size) {
  const Error first = KS_allocPhysMem(VirtualAdr, nullptr, PhysAdr, size, KS_PHYS_LOW);
  if (first == KS_OK) return 0;
  return static_cast<unsigned>(KS_allocPhysMem(VirtualAdr, nullptr, PhysAdr, size, kAllocRetryFlags));
}

unsigned freePhysMem(void* VirtualAdr) { return static_cast<unsigned>(KS_freePhysMem(VirtualAdr)); }

int QV_readmem(char* dest, void* source, unsigned size, unsigned /*offset*/) {
  return KS_readMem(dest, source, size);
}

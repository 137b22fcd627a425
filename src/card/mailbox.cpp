// The mailbox: where a card keeps it in its shared RAM window, the records
// the card points to from it, the PCI headers a TX49 card is given, and the
// console semaphore.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <optional>

#include "card/board.h"
#include "card/host_config.h"
#include "card/link.h"
#include "hw/registers.h"
#include "platform/cpu.h"
#include "platform/kit/kit.h"

namespace {

constexpr int kNoMailbox = 39;

constexpr unsigned kPciBuses = 256;
constexpr unsigned kPciSlots = 32;

// A card holds the console semaphore only for a few accesses. One that has
// not freed it after this long is taken to have stopped.
constexpr auto kTermIOSemaBound = std::chrono::seconds(1);

// The card may rewrite its tables at any time: every look reads card memory.
int32_t Fresh(int32_t& word) { return CardWord(word).load(std::memory_order_relaxed); }

char* SharedRam(const PciCard& card) { return static_cast<char*>(card.K5Devices.pApp[0]); }

// The address of a record of `size` bytes at `offset` in the shared RAM
// window, or null when the record does not lie wholly inside the window.
// The offsets come from the card: a wrong one must not become a pointer
// into host memory.
char* InSharedRam(const PciCard& card, int64_t offset, uint64_t size) {
  char* window = SharedRam(card);
  const uint64_t window_size = card.K5Devices.DevSize[0];
  if (window == nullptr || offset < 0 || static_cast<uint64_t>(offset) >= window_size ||
      size > window_size - static_cast<uint64_t>(offset))
    return nullptr;
  return window + offset;
}

// The host reads an axis block's fields up to PosErrAux, each with one
// access of its own width: a block must hold that many bytes inside the
// window (and its stride, when larger) and start at a multiple of 8.
constexpr int64_t kAxisBlockReadSpan = offsetof(GDC, PosErrAux) + sizeof(double);
constexpr int64_t kAxisBlockAlignment = alignof(double);

GDC* AxisBlock(const PciCard& card, int64_t offset, int32_t stride) {
  if (offset % kAxisBlockAlignment != 0 || stride % kAxisBlockAlignment != 0) return nullptr;
  return reinterpret_cast<GDC*>(
      InSharedRam(card, offset, std::max<int64_t>(stride, kAxisBlockReadSpan)));
}

// Offset of the mailbox in the shared RAM window, if the card has one.
std::optional<uint32_t> MailboxOffset(PciCard& card) {
  switch (card.PciBridgeType) {
    case GT64115Bridge:
      if (SharedRam(card) == nullptr) return std::nullopt;
      return gt64115::kMailboxOffset;
    case TX49Bridge: {
      if (SharedRam(card) == nullptr || card.K5Devices.pApp[TX49NdxIO] == nullptr)
        return std::nullopt;
      const auto ports = static_cast<uint32_t>(
          reinterpret_cast<uintptr_t>(card.K5Devices.pApp[TX49NdxIO]));
      card.bank16m = KS_inpb(ports + tx49::kBankRegister);
      return tx49::MailboxOffset(static_cast<uint32_t>(card.bank16m));
    }
    default:
      return std::nullopt;
  }
}

}  // namespace

void PciCard::GetpMxiDev(MXIDEV** mxidev) {
  const std::optional<uint32_t> offset = MailboxOffset(*this);
  pMxiDev = offset ? reinterpret_cast<MXIDEV*>(InSharedRam(*this, *offset, sizeof(MXIDEV)))
                   : nullptr;
  if (mxidev != nullptr) *mxidev = pMxiDev;
}

int PciCard::InitMxiDevice() {
  FatalAccessErrors = 0;
  GetpMxiDev(nullptr);
  if (pMxiDev == nullptr) {
    pCI = nullptr;
    pCD = nullptr;
    pGDC = nullptr;
    if (const int clock = TimerClock(PciBridgeType, 0)) CpuBusFrequency = clock;
    return kNoMailbox;
  }

  pCI = pMxiDev->CmnUsrInts.civals;
  pCD = pMxiDev->CmnUsrDbls.cdvals;

  // The card's operating system fills the pointer table; it is taken as
  // the card left it, but a record must lie inside the window. One that
  // does not is left null (with size 0).
  auto& table = pMxiDev->Pointers.K5OrvexApi;
  const auto locate = [this](int32_t& offset, int32_t& size, void** record,
                             unsigned* record_size) {
    const auto declared = static_cast<uint32_t>(Fresh(size));
    *record = InSharedRam(*this, Fresh(offset), declared);
    *record_size = *record != nullptr ? declared : 0;
  };
  pGDC = AxisBlock(*this, Fresh(table.OffsetGdC), Fresh(table.StructSizeGdC));
  pSysGlobal =
      reinterpret_cast<SYSGLOBAL*>(InSharedRam(*this, Fresh(table.OffsetSysGlobal), sizeof(SYSGLOBAL)));
  locate(table.OffsetOsTracer, table.StructSizeOsTracer, &pOsTrace, &SizeOsTrace);
  locate(table.OffsetHandshake, table.StructSizeHandshake, &pHandShake, &SizeHandShake);
  locate(table.OffsetPciBusHostConfig, table.StructSizePciBusHostConfig, &pPciBusHostConfig,
         &SizePciBusHostConfig);

  const int announced = Fresh(pMxiDev->Features.K5OrvexApi.CpuBusFrequency);
  if (const int clock = TimerClock(PciBridgeType, announced)) CpuBusFrequency = clock;
  if (PciBridgeType == TX49Bridge) GetConfigs();

  ResetTermIOSema();
  return 0;
}

int CopyHostConfigs(void* table, unsigned table_size, const PciHeaderReader& read) {
  if (table == nullptr || table_size != kHostConfigTableSize) return -1;
  auto* entry = static_cast<char*>(table);
  unsigned entries = 0;
  for (unsigned bus = 0; bus < kPciBuses && entries < kHostConfigEntries; ++bus) {
    for (unsigned slot = 0; slot < kPciSlots && entries < kHostConfigEntries; ++slot) {
      KSPciBusData header{};
      if (!read(bus, slot, &header)) continue;
      std::memcpy(entry + entries * kHostConfigEntrySize, &header, kHostConfigEntrySize);
      ++entries;
    }
  }
  return static_cast<int>(entries);
}

int PciCard::GetConfigs() {
  return CopyHostConfigs(pPciBusHostConfig, SizePciBusHostConfig,
                         [](unsigned bus, unsigned slot, KSPciBusData* header) {
                           return KS_getBusData(header, bus, slot, KS_BUS_PCI) == KS_OK;
                         });
}

void PciCard::GetpGDC(int an, GDC** pgdc) {
  if (pgdc == nullptr) return;
  *pgdc = nullptr;
  // The stride is read from the mailbox; without one there is no stride.
  if (pGDC == nullptr || pMxiDev == nullptr) return;
  const int32_t stride = Fresh(pMxiDev->Pointers.K5OrvexApi.StructSizeGdC);
  // The product is the card's 32-bit arithmetic, sign-extended.
  const auto step = static_cast<int32_t>(static_cast<uint32_t>(an) * static_cast<uint32_t>(stride));
  const int64_t offset = (reinterpret_cast<char*>(pGDC) - SharedRam(*this)) + int64_t{step};
  *pgdc = AxisBlock(*this, offset, stride);
}

bool PciCard::SetTermIOSema(TSEMUSAGE val, int /*to*/) {
  if (pMxiDev == nullptr) return false;
  const std::atomic_ref<int32_t> sema = CardWord(pMxiDev->TermIOSema);
  const auto deadline = std::chrono::steady_clock::now() + kTermIOSemaBound;
  // Taken by a write and a read-back, not an atomic exchange: a card across
  // PCI cannot exchange atomically with the host, and a write of the card in
  // the same instant shows at the read-back.
  for (;;) {
    if (sema.load(std::memory_order_acquire) == TSEMU_FREE) {
      sema.store(val, std::memory_order_release);
      if (sema.load(std::memory_order_acquire) == val) return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    varix::CpuRelax();
  }
}

void PciCard::ResetTermIOSema() {
  if (pMxiDev == nullptr) return;
  CardWord(pMxiDev->TermIOSema).store(TSEMU_FREE, std::memory_order_release);
}

void PciCard::GetpCI(int** out) {
  if (out != nullptr) *out = pCI;
}

void PciCard::GetpCD(double** out) {
  if (out != nullptr) *out = pCD;
}

void PciCard::GetpSysGlobal(SYSGLOBAL** out) {
  if (out != nullptr) *out = pSysGlobal;
}

unsigned PciCard::GetpOSTRACE(void** out) {
  if (out != nullptr) *out = pOsTrace;
  return SizeOsTrace;
}

unsigned PciCard::GetpHANDSHAKE(void** out) {
  if (out != nullptr) *out = pHandShake;
  return SizeHandShake;
}

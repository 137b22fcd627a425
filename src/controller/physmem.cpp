// The scanner buffer in host physical memory. The card writes recorded
// data into a 16 MiB buffer whose physical address the host passes in an
// option request and answers how many bytes it wrote; the library copies
// them into the caller's buffer. The buffer is the scanner service's, when
// a service publishes a usable one, or else the library's own, allocated
// through the kit.
//
// The service is tried once per process. Its block is mapped with all
// access when this process may write it, else for reading. A block that
// counts its users (version 3 on) is used only when nobody uses it and this
// process can count itself in; it counts itself out at unload. A read-only
// view cannot count, and so its counting block is left alone: the library
// takes its own buffer instead of sharing one that another process may
// believe is its alone.
#include "controller/physmem.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <utility>

#include "card/link.h"
#include "card/quorio.h"
#include "controller/iec1131.h"
#include "inc/atinterface.h"
#include "platform/kit/kit.h"
#include "platform/os/os.h"
#include "varix/options.h"
#include "varix/physmem.h"

namespace {

constexpr char szName[] = "Global\\QvPhysMemInfo";
constexpr uint32_t kAllocFlags = KS_PHYS_LOW;
constexpr uint32_t kAllocRetryFlags = 5;
constexpr uint32_t kScannerBufferDevice = 82;  // on the resource bus

// What kept the library from the service's buffer; the first one met is
// kept. (-2, a view that could not be mapped, is part of -1 here: the
// mapping is opened and viewed in one step.)
// A block that counts its users, which this process can only read and so
// cannot join, counts as in use: its buffer is not this process's to use,
// and no code of its own could be told apart from a kit result once the
// allocation adds its 100. So does a registration whose card mutex wait
// ended without the mutex: the count is never changed unguarded.
enum ServiceError {
  kNoMapping = -1,
  kBadStructSize = -4,  // also a mapping too small to hold the block
  kBadSize = -5,
  kNoBuffer = -6,
  kBadSignature = -7,
  kInUse = -8,  // another process uses the buffer, this one cannot register, or neither was checked
};

// Process-wide, shared by all cards. The mutex serialises the calls of
// this process; it is never destroyed, since the library's unload uses it.
struct ScannerBuffer {
  std::mutex mutex;
  uint32_t PhysAdr = 0;  // of the buffer in use; 0 until one is known
  void* pVirtualAdr = nullptr;  // the library's own buffer
  int PhysMemErrorCode = 0;
  int ServiceErrorCode = 0;
  varix::os::FileMapping* h_qvPhysMem = nullptr;  // the block, held while its buffer is used
  QVPHMSD* counted_in = nullptr;  // the block's writable view, when this process counted itself in
};

ScannerBuffer& State() {
  static auto* state = new ScannerBuffer;
  return *state;
}

// The service changes its block at any time.
uint32_t Fresh(const uint32_t& word) { return __atomic_load_n(&word, __ATOMIC_ACQUIRE); }

// Checks the service's block, in this order, and the first failure's code;
// 0 when the block names a usable buffer.
int CheckBlock(const varix::os::FileMapping& mapping) {
  if (mapping.size() < sizeof(QVPHMSD)) return kBadStructSize;
  const auto& block = *static_cast<const QVPHMSD*>(mapping.view());
  if (Fresh(block.StructSize) != sizeof(QVPHMSD)) return kBadStructSize;
  if (Fresh(block.Size) != QVPHMSD_BUFFER_SIZE) return kBadSize;
  if (Fresh(block.PhysAdr) == 0) return kNoBuffer;
  if (Fresh(block.Kennung) >> 16 != QVPHMSD_SIGNATURE) return kBadSignature;
  return 0;
}

// The block's version: the low half of its identification.
uint32_t Version(const QVPHMSD& block) { return Fresh(block.Kennung) & 0xFFFF; }

// Whether this process may use the block's buffer, tested (and, for a block
// that counts its users, counted) under the selected card's mutex, which
// the processes that register in the block hold while they test and count.
int Register(ScannerBuffer& s) {
  const auto* block = static_cast<const QVPHMSD*>(s.h_qvPhysMem->view());
  auto* writable = static_cast<QVPHMSD*>(s.h_qvPhysMem->writable_view());
  const CardGuard guard(SelectedCard());
  if (!guard.owned() || Fresh(block->NumberUsers) != 0) return kInUse;
  if (Version(*block) >= QVPHMSD_COUNTED_VERSION) {
    if (writable == nullptr) return kInUse;
    __atomic_fetch_add(&writable->NumberUsers, 1, __ATOMIC_ACQ_REL);
    s.counted_in = writable;
  }
  s.PhysAdr = Fresh(block->PhysAdr);
  return 0;
}

void OpenService(ScannerBuffer& s) {
  s.h_qvPhysMem = varix::os::FileMapping::Open(szName);
  if (s.h_qvPhysMem == nullptr) {
    s.ServiceErrorCode = kNoMapping;
    return;
  }
  s.ServiceErrorCode = CheckBlock(*s.h_qvPhysMem);
  if (s.ServiceErrorCode == 0) s.ServiceErrorCode = Register(s);
}

// Counts this process out of the block it counted itself into, under card
// 0's mutex; a wait that ends without it leaves the count alone.
void CountOut(ScannerBuffer& s) {
  QVPHMSD* block = std::exchange(s.counted_in, nullptr);
  if (block == nullptr) return;
  const CardGuard guard(0);
  if (!guard.owned() || Version(*block) < QVPHMSD_COUNTED_VERSION) return;
  if (Fresh(block->NumberUsers) > 0) __atomic_fetch_sub(&block->NumberUsers, 1, __ATOMIC_ACQ_REL);
}

void ReleaseService(ScannerBuffer& s) {
  CountOut(s);
  delete s.h_qvPhysMem;
  s.h_qvPhysMem = nullptr;
}

// The allocation's code for the kit's result of the last try.
int AllocationCode(Error result, int service_error) {
  switch (static_cast<uint32_t>(result)) {
    case KS_OK: return 0;
    case 0x100c0000: return -101;
    case 0x12030000: return -102;
    case 0x12000000: return -103;
    case 0xFFFFFF98: return service_error;
    default: return service_error - 100;
  }
}

void AllocateOwn(ScannerBuffer& s) {
  void* user = nullptr;
  uint32_t physical = 0;
  Error result = KS_allocPhysMem(&user, nullptr, &physical, QVPHMSD_BUFFER_SIZE, kAllocFlags);
  if (result != KS_OK)
    result = KS_allocPhysMem(&user, nullptr, &physical, QVPHMSD_BUFFER_SIZE, kAllocRetryFlags);
  s.PhysMemErrorCode = AllocationCode(result, s.ServiceErrorCode);
  if (result != KS_OK) return;
  s.pVirtualAdr = user;
  s.PhysAdr = physical;
}

// The physical address of the buffer to use; while there is none (0), the
// last allocation's code.
struct Buffer {
  uint32_t physical;
  int error;
};

Buffer BufferInUse(ScannerBuffer& s) {
  const std::lock_guard hold(s.mutex);
  if (s.PhysAdr == 0 && s.ServiceErrorCode == 0) OpenService(s);
  if (s.ServiceErrorCode != 0) ReleaseService(s);
  if (s.PhysAdr == 0) AllocateOwn(s);
  return {s.PhysAdr, s.PhysMemErrorCode};
}

}  // namespace

// The card is told the caller's size in the request; a count above it, or
// above the buffer, is cut to what fits: the bytes copied are returned.
int SendReqScannerBuffer(char* buffer, int size) {
  if (buffer == nullptr) return kLinkTimeout;
  const auto [physical, error] = BufferInUse(State());
  if (physical == 0) return error;

  OptionDescriptorObject request{0, ATAccessInput, ATDataDoubleWord, ResourcenBus,
                                 kScannerBufferDevice, physical, static_cast<uint32_t>(size)};
  int written = 0;
  if (rdOptionInt(&request, &written) != OPTION_SUCCESS) return -2;
  if (written <= 0) return written;
  const int64_t count = std::min<int64_t>({written, size, QVPHMSD_BUFFER_SIZE});
  if (count <= 0) return 0;
  KS_copyPhysMem(physical, buffer, static_cast<uint32_t>(count), 0, 0);
  return static_cast<int>(count);
}

void CleanServiceData() {
  ScannerBuffer& s = State();
  const std::lock_guard hold(s.mutex);
  ReleaseService(s);
}

namespace varix::controller {

// The physical address goes with the buffer: a later request must not
// have the card write into memory that is freed.
void FreeScannerBuffer() {
  ScannerBuffer& s = State();
  const std::lock_guard hold(s.mutex);
  if (s.pVirtualAdr == nullptr) return;
  const bool reopened = std::atomic_ref<int>(loaded).load() == 0 && qv_OpenMiniPortDriver() == 1;
  KS_freePhysMem(s.pVirtualAdr);
  s.pVirtualAdr = nullptr;
  s.PhysAdr = 0;
  if (reopened) qvKS_Close();
}

void* OwnScannerBuffer() {
  ScannerBuffer& s = State();
  const std::lock_guard hold(s.mutex);
  return s.pVirtualAdr;
}

}  // namespace varix::controller

namespace {
// The library's unload frees the own buffer while the kit is open and lets
// go of the service once the cards are closed.
const bool kUnloadHooksSet =
    (SetUnloadHooks({varix::controller::FreeScannerBuffer, CleanServiceData}), true);
}  // namespace

// The card registry: opening and closing the kit driver, the search that
// creates the eight card objects, selecting and opening a card, closing one
// card or all, the library's entry and exit, and the report of a failing kit
// call.
#include "card/quorio.h"

#include <atomic>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <mutex>

#include <pthread.h>

#include "card/reports.h"
#include "varix/varix.h"

PciCard* VarixCard[kMaxCards] = {};
int PciCardsFound = 0;
int MiniPortDriverOpened = 0;
int loaded = 0;
int GLBCARDNR = 0;
varix::os::NamedMutex* QuorMutex[kMaxCards] = {};

namespace {

enum : unsigned long { kProcessDetach = 0, kProcessAttach = 1 };

bool ValidCardNumber(int CardNr) { return CardNr >= 0 && CardNr < kMaxCards; }

std::atomic_ref<PciCard*> CardSlot(int CardNr) {
  return std::atomic_ref<PciCard*>(VarixCard[CardNr]);
}

int Load(int& flag) { return std::atomic_ref<int>(flag).load(std::memory_order_acquire); }
void Store(int& flag, int value) {
  std::atomic_ref<int>(flag).store(value, std::memory_order_release);
}

// This process's users of one card object. Each thread counts once, however
// deeply it nests its guards. A close waits until no other thread uses the
// object and keeps new users out from the moment it starts waiting, so a run
// of commands cannot hold it off; it never waits for its own thread.
class CardUse {
 public:
  // Counts `users` threads as using the card already; only on an object
  // that no other thread can reach yet.
  void AssumeUsers(int users) { users_ = users; }

  void Enter() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return !closing_; });
    ++users_;
  }

  void Leave() {
    const std::lock_guard lock(mutex_);
    --users_;
    changed_.notify_all();
  }

  // Runs `remove` once the object has no user but the caller (`own` is 1
  // when the caller holds a guard of the card, else 0). Closes run one at a
  // time, under the registry lock.
  template <class Remove>
  void Close(int own, Remove remove) {
    std::unique_lock lock(mutex_);
    closing_ = true;
    changed_.wait(lock, [&] { return users_ == own; });
    lock.unlock();
    remove();
    lock.lock();
    closing_ = false;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int users_ = 0;
  bool closing_ = false;
};

// How many guards of each card, and how many registry locks, this thread
// holds.
thread_local int guards_held[kMaxCards] = {};
thread_local int registry_held = 0;

// The locks that only this process's threads share. Never destroyed: the
// library's unload closes the cards after the static objects have gone.
struct LocalLocks {
  std::recursive_mutex registry;
  CardUse uses[kMaxCards];
};

LocalLocks* local_locks = nullptr;

// A forked child has only the thread that forked: what other threads of the
// parent held, or were counted as using, is gone with them, and waiting for
// it would hang the child's close for good. The child starts afresh with
// what its one thread holds.
void RestartLocalLocksInChild() {
  auto* fresh = new LocalLocks;
  for (int i = 0; i < kMaxCards; ++i) fresh->uses[i].AssumeUsers(guards_held[i] > 0 ? 1 : 0);
  for (int i = 0; i < registry_held; ++i) fresh->registry.lock();
  local_locks = fresh;  // the parent's copy may hold mutexes of threads the child lacks
}

LocalLocks& Locks() {
  static std::once_flag set_up;
  std::call_once(set_up, [] {
    local_locks = new LocalLocks;
    pthread_atfork(nullptr, nullptr, RestartLocalLocksInChild);
  });
  return *local_locks;
}

std::recursive_mutex& Registry() { return Locks().registry; }
CardUse& Use(int CardNr) { return Locks().uses[CardNr]; }

// A holder in another process gets the close's bounded wait for the named
// mutex: one that never lets go does not stop the close. A holder in this
// process is waited for without limit through the use lock, so the object
// never goes while a command of another thread is inside it. The thread that
// closes may hold the card itself (a start-up whose search replaces the
// objects): it goes on with the card number only and looks the new object up.
void DeleteCard(int CardNr) {
  const varix::os::MutexGuard other_processes(CardMutex(CardNr), kCardMutexWaitMs);
  Use(CardNr).Close(guards_held[CardNr] > 0 ? 1 : 0, [&] {
    delete CardSlot(CardNr).exchange(nullptr, std::memory_order_acq_rel);
  });
}

}  // namespace

PciCard* CardObject(int CardNr) {
  if (!ValidCardNumber(CardNr)) return nullptr;
  return CardSlot(CardNr).load(std::memory_order_acquire);
}

int SelectedCard() { return std::atomic_ref<int>(GLBCARDNR).load(std::memory_order_acquire); }

void SetSelectedCard(int CardNr) {
  std::atomic_ref<int>(GLBCARDNR).store(CardNr, std::memory_order_release);
}

varix::os::NamedMutex* CardMutex(int CardNr) {
  if (!ValidCardNumber(CardNr)) return nullptr;
  return std::atomic_ref<varix::os::NamedMutex*>(QuorMutex[CardNr]).load(std::memory_order_acquire);
}

void SetCardMutex(int CardNr, varix::os::NamedMutex* mutex) {
  if (ValidCardNumber(CardNr))
    std::atomic_ref<varix::os::NamedMutex*>(QuorMutex[CardNr]).store(mutex, std::memory_order_release);
}

RegistryLock::RegistryLock() {
  Registry().lock();
  ++registry_held;
}
RegistryLock::~RegistryLock() {
  --registry_held;
  Registry().unlock();
}

CardGuard::CardGuard(int CardNr) : card_(CardNr), mutex_(CardMutex(CardNr), kCardMutexWaitMs) {
  if (ValidCardNumber(card_) && guards_held[card_]++ == 0) Use(card_).Enter();
}

CardGuard::~CardGuard() {
  if (ValidCardNumber(card_) && --guards_held[card_] == 0) Use(card_).Leave();
}

bool MiniPortDriverIsOpen() { return Load(MiniPortDriverOpened) != 0; }

void qvKS_Close() {
  const RegistryLock registry;
  if (Load(loaded)) {
    const Error error = KS_closeDriver();
    if (error != KS_OK)
      msgError(error, "tholm: \xBB" "closeDriver" "\xAB", "Error while closing tholm-Driver");
  }
  Store(loaded, 0);
}

// A failed version call answers 0.
unsigned qvKS_Version() {
  uint32_t version = 0;
  if (KS_getDriverVersion(&version) != KS_OK) return 0;
  return version;
}

int qv_OpenMiniPortDriver() {
  const RegistryLock registry;
  if (!Load(loaded) && KS_openDriver() == KS_OK) Store(loaded, 1);
  return Load(loaded) ? 1 : 0;
}

int qv_FindPciCards(int* ListDeviceId, int Items, int* NrCards) {
  const RegistryLock registry;
  if (!MiniPortDriverIsOpen() && qv_OpenMiniPortDriver()) {
    int found = 0;
    const std::vector<BusMatch> matches = ScanBus(ListDeviceId, Items, kMaxCards);
    for (int i = 0; i < kMaxCards; ++i) {
      // An object left from before a reload of the entry state goes first.
      DeleteCard(i);
      auto* card = new PciCard(i);
      if (card->FindCard(i, matches)) {
        ++found;
        card->SetupDevices();
      }
      CardSlot(i).store(card, std::memory_order_release);
    }
    Store(PciCardsFound, found);
    Store(MiniPortDriverOpened, 1);
  }
  const int found = Load(PciCardsFound);
  const int result = !MiniPortDriverIsOpen() ? 34 : found == 0 ? 31 : 0;
  if (NrCards != nullptr) *NrCards = result == 34 ? 0 : found;
  if (result != 0 && MsgToScr) varix::os::MessageBeep(0);
  return result;
}

// A card number without an object cannot be mapped: 38.
int qv_SelectPciCard(int CardNr) {
  PciCard* card = CardObject(CardNr);
  if (!MiniPortDriverIsOpen()) {
    if (card != nullptr) card->ClearMemspacePointers();
    return 34;
  }
  if (card == nullptr) return 38;
  return card->MapDefaultPhysMem() != 0 ? 38 : 0;
}

// A card number without an object has no mailbox: 39.
int qvMXI_Open(int CardNr) {
  PciCard* card = CardObject(CardNr);
  return card != nullptr ? card->InitMxiDevice() : 39;
}

// -1 closes every card and the kit driver; any other number outside 0 to 7
// closes nothing.
void qv_CloseMiniPortDriver(int CardNr) {
  const RegistryLock registry;
  if (!MiniPortDriverIsOpen()) return;
  if (CardNr == -1) {
    for (int i = 0; i < kMaxCards; ++i) DeleteCard(i);
    qvKS_Close();
    Store(MiniPortDriverOpened, 0);
  } else if (ValidCardNumber(CardNr)) {
    DeleteCard(CardNr);
  }
}

// A card number without an object is an unknown board.
int qv_GetHwBoardType(int CardNr) {
  PciCard* card = CardObject(CardNr);
  return card != nullptr ? card->GetBoardType() : BT_UNKNOWNBOARD;
}

unsigned rdDriverVersion() {
  // The outcome of the wait is not used.
  const CardGuard guard(SelectedCard());
  return qvKS_Version();
}

namespace {
// Constant-initialised, so the hooks registered during static
// initialisation are never overwritten by this unit's own.
constinit UnloadHooks unload_hooks{};
}  // namespace

void SetUnloadHooks(UnloadHooks hooks) { unload_hooks = hooks; }

int DllEntryPoint(void* hinst, uint32_t reason, void* lpReserved) {
  switch (reason) {
    case kProcessAttach:
      Store(MiniPortDriverOpened, 0);
      break;
    case kProcessDetach:
      // Before the close, which closes the kit: the kit frees only while open.
      if (unload_hooks.before_close != nullptr) unload_hooks.before_close();
      qv_CloseMiniPortDriver(-1);
      if (unload_hooks.after_close != nullptr) unload_hooks.after_close();
      Store(MiniPortDriverOpened, 0);
      break;
    default:
      break;
  }
  return 1;
}

int WEP(int bSystemExit) {
  v_PrintInformation("VARIX status message", "WEP()");
  return 1;
}

namespace {

__attribute__((constructor)) void OnLibraryLoad() {
  DllEntryPoint(nullptr, kProcessAttach, nullptr);
}

__attribute__((destructor)) void OnLibraryUnload() {
  DllEntryPoint(nullptr, kProcessDetach, nullptr);
}

}  // namespace

// The card registry: opening and closing the kit driver, the search that
// creates the eight card objects, selecting and opening a card, closing one
// card or all, the library's entry and exit, and the report of a failing kit
// call.
#include "card/quorio.h"

#include <atomic>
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

// How this process's close of one card object meets the guards of other
// threads. A guard that holds the card's named mutex needs nothing more: the
// close takes that mutex too, waiting for a holder of this process without
// limit. Guards without the mutex count as users: the close keeps new ones
// out from the moment it starts and waits until none is left but its own
// thread's, so a run of commands cannot hold it off. One word holds the
// count and two flags, so that a guard pays no more than a load while no
// close runs.
//
// Should a holder in another process keep the mutex past the close's bounded
// wait, the close goes on without it; from then on a guard of this process
// that obtains the mutex steps aside until the close is over.
class CardUse {
 public:
  // Counts `users` threads as using the card already; only on an object
  // that no other thread can reach yet.
  void AssumeUsers(int users) { state_.store(static_cast<uint32_t>(users), std::memory_order_relaxed); }

  void Enter() {
    for (;;) {
      if ((state_.fetch_add(1, std::memory_order_acquire) & kClosing) == 0) return;
      // A close is under way: step back (the close may be waiting for just
      // that) and come again once it is over.
      Leave();
      AwaitCloseEnd();
    }
  }

  void Leave() {
    if ((state_.fetch_sub(1, std::memory_order_release) & kClosing) != 0) state_.notify_all();
  }

  // Whether a new holder of the mutex must step aside.
  bool MustStepAside() const { return (state_.load(std::memory_order_seq_cst) & kStepAside) != 0; }

  void AwaitCloseEnd() const {
    for (uint32_t seen = state_.load(std::memory_order_acquire); (seen & kClosing) != 0;
         seen = state_.load(std::memory_order_acquire))
      state_.wait(seen, std::memory_order_acquire);
  }

  // Closes run one at a time, under the registry lock.
  void BeginClose() { state_.fetch_or(kClosing, std::memory_order_acq_rel); }
  void StepAsideFromNowOn() { state_.fetch_or(kStepAside, std::memory_order_seq_cst); }
  // Until no user is left but the caller (`own` is 1 when the caller's own
  // guard of the card counts, else 0).
  void AwaitUsers(uint32_t own) const {
    for (uint32_t seen = state_.load(std::memory_order_acquire); (seen & kUsers) != own;
         seen = state_.load(std::memory_order_acquire))
      state_.wait(seen, std::memory_order_acquire);
  }
  void EndClose() {
    state_.fetch_and(kUsers, std::memory_order_release);
    state_.notify_all();
  }

 private:
  static constexpr uint32_t kClosing = uint32_t{1} << 31;
  static constexpr uint32_t kStepAside = uint32_t{1} << 30;
  static constexpr uint32_t kUsers = kStepAside - 1;
  std::atomic<uint32_t> state_{0};
};

// How many guards of each card this thread holds, how many of them count as
// users, and how many registry locks it holds. Initial-exec: every guard
// reads them, and the general model would look them up through a call each
// time.
[[gnu::tls_model("initial-exec")]] thread_local int guards_held[kMaxCards] = {};
[[gnu::tls_model("initial-exec")]] thread_local int users_counted[kMaxCards] = {};
[[gnu::tls_model("initial-exec")]] thread_local int registry_held = 0;

// The locks that only this process's threads share, ready before any code
// runs; trivially destructible, so the library's unload, which closes the
// cards after static destruction, still finds them.
struct LocalLocks {
  std::recursive_mutex registry;
  CardUse uses[kMaxCards];
};

constinit LocalLocks initial_locks;
LocalLocks* local_locks = &initial_locks;

// A forked child has only the thread that forked: what other threads of the
// parent held, or were counted as using, is gone with them, and waiting for
// it would hang the child's close for good. The child starts afresh with
// what its one thread holds.
void RestartLocalLocksInChild() {
  auto* fresh = new LocalLocks;
  for (int i = 0; i < kMaxCards; ++i) fresh->uses[i].AssumeUsers(users_counted[i] > 0 ? 1 : 0);
  for (int i = 0; i < registry_held; ++i) fresh->registry.lock();
  local_locks = fresh;  // the parent's copy may hold mutexes of threads the child lacks
}

std::recursive_mutex& Registry() { return local_locks->registry; }
CardUse& Use(int CardNr) { return local_locks->uses[CardNr]; }

// The close's hold of a card's mutex: obtained, or given up on a holder in
// another process after the bounded wait. A holder in this process is waited
// for without limit, so the object never goes while a command of another
// thread is inside it; once the bounded wait has failed, such holders step
// aside as they come.
class CloseHold {
 public:
  CloseHold(varix::os::NamedMutex* mutex, CardUse& use) : mutex_(mutex) {
    if (mutex_ == nullptr) return;
    while (!Owns(mutex_->WaitFor(kCardMutexWaitMs))) {
      use.StepAsideFromNowOn();
      if (!mutex_->HeldInThisProcess()) return;
    }
    held_ = true;
  }
  ~CloseHold() {
    if (held_) mutex_->Release();
  }
  CloseHold(const CloseHold&) = delete;
  CloseHold& operator=(const CloseHold&) = delete;

 private:
  varix::os::NamedMutex* mutex_;
  bool held_ = false;
};

// The thread that closes may hold the card itself (a start-up whose search
// replaces the objects): it goes on with the card number only and looks the
// new object up.
void DeleteCard(int CardNr) {
  CardUse& use = Use(CardNr);
  use.BeginClose();
  {
    const CloseHold hold(CardMutex(CardNr), use);
    use.AwaitUsers(users_counted[CardNr] > 0 ? 1u : 0u);
    delete CardSlot(CardNr).exchange(nullptr, std::memory_order_acq_rel);
  }
  use.EndClose();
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

CardGuard::CardGuard(int CardNr) : card_(CardNr), mutex_(CardMutex(CardNr)) {
  if (mutex_ != nullptr) held_ = Owns(mutex_->WaitFor(kCardMutexWaitMs));
  if (!ValidCardNumber(card_)) return;
  if (held_ && guards_held[card_] == 0 && Use(card_).MustStepAside()) {
    // A close goes on without the mutex: it may delete the object under
    // this holder. Come back once it is over.
    mutex_->Release();
    Use(card_).AwaitCloseEnd();
    held_ = Owns(mutex_->WaitFor(kCardMutexWaitMs));
  }
  ++guards_held[card_];
  counted_ = !held_;
  if (counted_ && users_counted[card_]++ == 0) Use(card_).Enter();
}

CardGuard::~CardGuard() {
  if (ValidCardNumber(card_)) {
    if (counted_ && --users_counted[card_] == 0) Use(card_).Leave();
    --guards_held[card_];
  }
  if (held_) mutex_->Release();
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
  pthread_atfork(nullptr, nullptr, RestartLocalLocksInChild);
  DllEntryPoint(nullptr, kProcessAttach, nullptr);
}

__attribute__((destructor)) void OnLibraryUnload() {
  DllEntryPoint(nullptr, kProcessDetach, nullptr);
}

}  // namespace

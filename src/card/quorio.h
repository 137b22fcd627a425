// The process-wide card registry: the eight card objects, the state of the
// kit driver, the selected card and the card mutexes, and the report of a
// failing kit call.
#pragma once

#include "card/board.h"
#include "platform/kit/kit.h"
#include "platform/os/os.h"

inline constexpr int kMaxCards = 8;

// How long a caller waits for a card's mutex.
inline constexpr uint32_t kCardMutexWaitMs = 5000;

// Commands on other threads look these up while start-up and close change
// them: the card layer reads and writes them only as atomics (through the
// functions below).
extern PciCard* VarixCard[kMaxCards];
extern int GLBCARDNR;  // the selected card
// One named mutex per card, created by start-up; null means "no locking".
extern varix::os::NamedMutex* QuorMutex[kMaxCards];

// Changed by the search and the close (under the registry lock) and by the
// library's entry; read and written only as atomics, PciCardsFound
// (varix/card.h) likewise.
extern int MiniPortDriverOpened;  // 1 while the kit driver is open and the objects exist
extern int loaded;                // 1 while the kit driver is open

// Whether the kit driver is open and the card objects exist.
bool MiniPortDriverIsOpen();

// The card object of `CardNr`, or null for a number outside 0 to 7 or a
// number without an object.
PciCard* CardObject(int CardNr);

// The selected card is also the export SelectedCard: one function, with the
// export's C linkage, serves the library and applications.
extern "C" VARIX_API int SelectedCard(void);
void SetSelectedCard(int CardNr);

// The card's mutex, or null for a number outside 0 to 7 or a card without
// one. Setting a number outside 0 to 7 does nothing.
varix::os::NamedMutex* CardMutex(int CardNr);
void SetCardMutex(int CardNr, varix::os::NamedMutex* mutex);

// Lock order, outermost first: the registry lock, a card's named mutex, that
// card's use lock. A start-up takes the registry before its card's mutex,
// since its search may delete any card; no holder of a card takes the
// registry. The scanner buffer's lock comes before the registry (its free
// opens and closes the kit driver).
//
// The registry lock serialises, within this process, the search that creates
// the card objects, the close that deletes them and the kit driver's open and
// close. A thread may take it again while it holds it.
class RegistryLock {
 public:
  RegistryLock();
  ~RegistryLock();
  RegistryLock(const RegistryLock&) = delete;
  RegistryLock& operator=(const RegistryLock&) = delete;
};

// Holds a card for a scope: first its named mutex, waited for at most
// kCardMutexWaitMs, which keeps out the other processes; then its use lock,
// shared, which keeps this process's close from deleting the card object
// until the scope ends. Released in reverse. A close waits for the named
// mutex only that long but for the use lock without limit: every holder in
// this process ends within the link's own bound.
//
// The use lock is held even when the wait ended without the mutex, since
// some callers go on regardless. A thread may nest guards of one card (the
// mutex is recursive); only its outermost guard takes the use lock.
class CardGuard {
 public:
  explicit CardGuard(int CardNr);
  ~CardGuard();
  // The named mutex was obtained, or the card has none.
  bool owned() const { return mutex_.owned(); }

  CardGuard(const CardGuard&) = delete;
  CardGuard& operator=(const CardGuard&) = delete;

 private:
  int card_;
  varix::os::MutexGuard mutex_;
};

void qvKS_Close();
unsigned qvKS_Version();

// What the layers above the card layer clean up when the library is
// unloaded: `before_close` while the kit is still open (it frees only then),
// `after_close` once every card is closed. Either may be null.
struct UnloadHooks {
  void (*before_close)();
  void (*after_close)();
};
void SetUnloadHooks(UnloadHooks hooks);

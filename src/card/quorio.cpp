// The card registry: opening and closing the kit driver, the search that
// creates the eight card objects, selecting and opening a card, closing one
// card or all, the library's entry and exit, and the report of a failing kit
// call.
#include "card/quorio.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>

#include "controller/physmem.h"
#include "controller/reports.h"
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

// A command on another thread looks the object up under the card's mutex:
// the object goes only while the mutex is held here, so no command is
// using it. A wait that ends without the mutex (a holder that never lets
// go) still deletes it, as a close must.
void DeleteCard(int CardNr) {
  const varix::os::MutexGuard guard(CardMutex(CardNr), kCardMutexWaitMs);
  delete CardSlot(CardNr).exchange(nullptr, std::memory_order_acq_rel);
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

void msgError(Error error, const char* pCaption, const char* pStr, ...) {
  const char* kitText = nullptr;
  KS_getErrorString(error, &kitText, 0);
  char text[256];  // both texts are cut to 255 characters
  va_list args;
  va_start(args, pStr);
  if (std::vsnprintf(text, sizeof text, pStr, args) < 0) text[0] = '\0';
  va_end(args);
  char report[256];
  if (std::snprintf(report, sizeof report, "%s.\nERROR = %08x ('%s').", text,
                    static_cast<unsigned>(error), kitText != nullptr ? kitText : "") < 0)
    report[0] = '\0';
  if (MsgToScr)
    varix::os::MessageBox(report, pCaption, varix::os::MB_ICONEXCLAMATION | varix::os::MB_OK);
}

void qvKS_Close() {
  if (loaded) {
    const Error error = KS_closeDriver();
    if (error != KS_OK)
      msgError(error, "tholm: \xBB" "closeDriver" "\xAB", "Error while closing tholm-Driver");
  }
  loaded = 0;
}

// A failed version call answers 0.
unsigned qvKS_Version() {
  uint32_t version = 0;
  if (KS_getDriverVersion(&version) != KS_OK) return 0;
  return version;
}

int qv_OpenMiniPortDriver() {
  if (!loaded && KS_openDriver() == KS_OK) loaded = 1;
  return loaded ? 1 : 0;
}

int qv_FindPciCards(int* ListDeviceId, int Items, int* NrCards) {
  if (!MiniPortDriverOpened) {
    MiniPortDriverOpened = qv_OpenMiniPortDriver();
    if (MiniPortDriverOpened) {
      PciCardsFound = 0;
      for (int i = 0; i < kMaxCards; ++i) {
        // An object left from before a reload of the entry state goes first.
        DeleteCard(i);
        auto* card = new PciCard(i);
        if (card->FindCard(i, ListDeviceId, Items)) {
          ++PciCardsFound;
          card->SetupDevices();
        }
        CardSlot(i).store(card, std::memory_order_release);
      }
    }
  }
  const int result = !MiniPortDriverOpened ? 34 : PciCardsFound == 0 ? 31 : 0;
  if (NrCards != nullptr) *NrCards = result == 34 ? 0 : PciCardsFound;
  if (result != 0 && MsgToScr) varix::os::MessageBeep(0);
  return result;
}

// A card number without an object cannot be mapped: 38.
int qv_SelectPciCard(int CardNr) {
  PciCard* card = CardObject(CardNr);
  if (!MiniPortDriverOpened) {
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
  if (!MiniPortDriverOpened) return;
  if (CardNr == -1) {
    for (int i = 0; i < kMaxCards; ++i) DeleteCard(i);
    qvKS_Close();
    MiniPortDriverOpened = 0;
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
  varix::os::MutexGuard guard(CardMutex(SelectedCard()), kCardMutexWaitMs);
  return qvKS_Version();
}

int DllEntryPoint(void* hinst, uint32_t reason, void* lpReserved) {
  switch (reason) {
    case kProcessAttach:
      MiniPortDriverOpened = 0;
      break;
    case kProcessDetach:
      // Before the close, which closes the kit: the kit frees only while open.
      varix::controller::FreeScannerBuffer();
      qv_CloseMiniPortDriver(-1);
      CleanServiceData();
      MiniPortDriverOpened = 0;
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

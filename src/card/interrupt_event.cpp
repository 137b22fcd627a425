// The interrupt path: InterruptHandler, the interrupt methods of PciCard and
// the VARIX_ exports that act on the selected card.
//
// Three contexts meet here. The application's thread installs and removes the
// path and takes no lock. The kit's kernel-level routine touches only the
// shared record and the one card register it acknowledges. The user thread
// waits on the event and calls the application's routine. The words that two
// of them share (the event handle, the routine, the counter) are accessed as
// atomics.
#include "card/interrupt_event.h"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <iterator>
#include <mutex>

#include "card/quorio.h"
#include "card/reports.h"
#include "hw/registers.h"
#include "platform/mmio.h"
#include "platform/os/os.h"

namespace {

// How a bridge reports, acknowledges and lets through the card's interrupt.
struct BridgeInterrupt {
  int registerDevice;    // logical device of the register window
  uint32_t cause;        // 32-bit cause (GT-64115) or status (TX49) register
  uint32_t causeBit;
  uint32_t acknowledge;  // written to the cause register to clear causeBit
  uint32_t gate;         // register whose bit lets the interrupt through
  unsigned gateWidth;    // bytes
  uint32_t gateBit;
  KSCallBackRoutine entry;
};

const BridgeInterrupt kGt64115Interrupt = {
    GT64115NdxINTREGMEM,           gt64115::kInterruptCause, gt64115::kCardInterrupt,
    gt64115::kClearCardInterrupt,  gt64115::kInterruptMask,  4,
    gt64115::kCardInterrupt,       &InterruptHandler::_isr_r0_GT64115Bridge};

const BridgeInterrupt kTx49Interrupt = {
    TX49Ndx1M,             tx49::kDoorbell,         tx49::kCardInterrupt,
    tx49::kCardInterrupt,  tx49::kInterruptEnable,  2,
    tx49::kCardInterrupt,  &InterruptHandler::_isr_r0_TX49Bridge};

// Null for a card without a known bridge; such a card has no handler.
const BridgeInterrupt* bridgeInterrupt(PCIBRIDGETYPE type) {
  switch (type) {
    case GT64115Bridge: return &kGt64115Interrupt;
    case TX49Bridge: return &kTx49Interrupt;
    default: return nullptr;
  }
}

char* registerWindow(void* const* addresses, const BridgeInterrupt* bridge) {
  return bridge != nullptr ? static_cast<char*>(addresses[bridge->registerDevice]) : nullptr;
}

// Opens or closes the card's interrupt at the card, when its register window
// is mapped.
void gateCardInterrupt(PCIBRIDGETYPE type, K5DEVICES& devices, bool open) {
  const BridgeInterrupt* bridge = bridgeInterrupt(type);
  char* window = registerWindow(devices.pApp, bridge);
  if (window == nullptr) return;
  char* reg = window + bridge->gate;
  if (bridge->gateWidth == 4) {
    const uint32_t value = mmio_read32(reg);
    mmio_write32(reg, open ? value | bridge->gateBit : value & ~bridge->gateBit);
  } else {
    const uint16_t value = mmio_read16(reg);
    const auto bit = static_cast<uint16_t>(bridge->gateBit);
    mmio_write16(reg, open ? value | bit : value & ~bit);
  }
}

Error acknowledgeCardInterrupt(const BridgeInterrupt& bridge, UserData* record,
                               const InterruptUserContext* context) {
  if (record == nullptr || context == nullptr) return KS_OK;
  if (context->hInterrupt != std::atomic_ref(record->hInterrupt).load(std::memory_order_acquire))
    return KS_OK;  // another card's interrupt on a shared line
  char* window = static_cast<char*>(record->IntRegMemMappedSys);
  if (window == nullptr) return KS_OK;
  if ((mmio_read32(window + bridge.cause) & bridge.causeBit) == 0) return KS_OK;
  mmio_write32(window + bridge.cause, bridge.acknowledge);
  std::atomic_ref(record->count).fetch_add(1, std::memory_order_relaxed);
  const KSHandle event = std::atomic_ref(record->hEvent).load(std::memory_order_acquire);
  return event != 0 ? KS_setEvent(event) : KS_OK;
}

// The reports of failing kit calls, one per operation.
enum KitStep {
  kCreateSharedMem,
  kFreeSharedMem,
  kCreateCallBack,
  kRemoveCallBack,
  kGetResourceInfo,
  kCreateDeviceInterrupt,
  kRemoveInterrupt,
  kSimulateInterrupt,
  kDisableInterrupt,
  kEnableInterrupt,
  kRemoveThread,
  kSetThreadPrio,
  kCreateThread,
  kCreateEvent,
  kCloseEvent,
  kKitSteps
};

struct KitFailure {
  const char* caption;
  const char* text;
};

// In the order of KitStep.
constexpr KitFailure kKitFailures[] = {
    {"KS_createSharedMem", "Fehler beim Erzeugen von 'shared memory' f\xFCr 'ISR-UserData'"},
    {"KS_freeSharedMem", "Fehler beim Freigeben des 'shared memory'"},
    {"KS_createCallBack", "Fehler beim Erzeugen eines CallBacks"},
    {"KS_removeCallBack", "Fehler beim Entfernen eines CallBacks"},
    {"KS_getResourceInfoEx", "Fehler (1) beim Installieren eines Interrupt-Handlers"},
    {"KS_createDeviceInterrupt", "Fehler (2) beim Installieren eines Interrupt-Handlers"},
    {"KS_removeInterrupt", "Fehler beim Entfernen eines Interrupt-Handlers"},
    {"KS_simulateInterrupt", "Fehler beim Simulieren eines Interrupts"},
    {"KS_disableInterrupt", "Fehler beim Sperren eines Interrupts"},
    {"KS_enableInterrupt", "Fehler beim Freigeben eines Interrupts"},
    {"removeThread", "Error when removing a thread"},
    {"KS_setThreadPrio", "Error when setting thread priority"},
    {"KS_createThread", "Error when creating a thread"},
    {"createEvent", "Error when creating an event"},
    {"KS_closeEvent", "Error when closing an event"},
};

static_assert(std::size(kKitFailures) == kKitSteps);

// Reports a failing kit call and passes its code on.
Error reported(KitStep step, Error code) {
  if (code != KS_OK) msgError(code, kKitFailures[step].caption, "%s", kKitFailures[step].text);
  return code;
}

// The device-interrupt operations act only while the shared record exists.
Error onDeviceInterrupt(const UserData* record, Error (*operation)(KSHandle), KitStep step) {
  if (record == nullptr) return KS_OK;
  return reported(step, operation(record->hInterrupt));
}

constexpr uint32_t kUserThreadPriority = 30;
constexpr uint32_t kCallBackFlags = 12;
constexpr uint32_t kDeviceInterruptFlags = 0x40402;

// The kit's resource name of the card's PCI function. Both backslashes are
// part of the name, which ends with a backslash and the digit 0.
void formatResourceName(const KSPciBusData& header, char (&name)[256]) {
  std::snprintf(name, sizeof name, "PCI\\VEN_%.4X&DEV_%.4X&SUBSYS_%.4X%.4X\\0", header.vendorID,
                header.deviceID, header.subSystemID, header.subVendorID);
}

}  // namespace

InterruptObjectNames interruptObjectNames() {
  const int pid = static_cast<int>(varix::os::GetCurrentProcessId());
  InterruptObjectNames names;
  std::snprintf(names.sharedMem, sizeof names.sharedMem, "VARIXSharedMem%d", pid);
  std::snprintf(names.event, sizeof names.event, "VARIXEvent%d", pid);
  return names;
}

// What the user thread and its handler know of each other. The thread
// touches the handler only under this record's lock and only until the
// handler has released it; the record itself lives on with the thread, so
// a routine call still running when the card object deletes the handler
// comes back to it alone.
struct InterruptHandler::UserThreadLife {
  std::mutex mutex;
  std::condition_variable changed;
  bool started = false;    // the thread holds its share of the record
  bool released = false;   // the handler is no longer the thread's to touch
  bool inRoutine = false;  // the application's routine is running
  bool ended = false;      // the thread has left its loop
};

InterruptHandler::InterruptHandler(K5DEVICES* pK5Devices)
    : isrInstalled(0),
      eventInstalled(0),
      pInterruptRoutine(nullptr),
      pAppPtr(nullptr),
      hEvent(0),
      hCallBack(0),
      hUThread(nullptr),
      pSysPtr(nullptr),
      K5Devices(pK5Devices) {}

int InterruptHandler::createEvent() {
  KSHandle event = 0;
  const Error result =
      reported(kCreateEvent, KS_createEvent(&event, interruptObjectNames().event, 0));
  std::atomic_ref(hEvent).store(result == KS_OK ? event : 0, std::memory_order_release);
  return result;
}

int InterruptHandler::closeEvent() {
  const KSHandle event = std::atomic_ref(hEvent).exchange(0, std::memory_order_acq_rel);
  // The kernel-level routine stops setting the event before it is closed.
  if (pAppPtr != nullptr) std::atomic_ref(pAppPtr->hEvent).store(0, std::memory_order_release);
  const Error result = reported(kCloseEvent, KS_closeEvent(event));
  releaseUserThread(result == KS_OK);
  return result;
}

// The user thread ends by itself once its event is closed: its wait fails or
// its loop sees no event. Waiting for that here makes a removed path one
// without a thread. Not waited for: a routine call in progress (it may be
// this very thread, or wait for the caller), and a wait on an event that the
// kit could not close, which may never end.
void InterruptHandler::releaseUserThread(bool eventClosed) {
  if (userThreadLife_ == nullptr) return;
  UserThreadLife& life = *userThreadLife_;
  {
    std::unique_lock lock(life.mutex);
    life.released = true;
    life.changed.wait(lock, [&] {
      return life.started && (life.ended || life.inRoutine || !eventClosed);
    });
  }
  userThreadLife_.reset();
}

int InterruptHandler::createThread() {
  userThreadLife_ = std::make_shared<UserThreadLife>();
  const Error result = reported(kCreateThread, KS_createThread(&_userThread, this, &hUThread));
  if (result != KS_OK) userThreadLife_.reset();
  return result;
}

int InterruptHandler::removeThread() { return reported(kRemoveThread, KS_removeThread(hUThread)); }

int InterruptHandler::createSharedMem(PCIBRIDGETYPE PciBridgeType) {
  void* user = nullptr;
  void* kernel = nullptr;
  const Error result = reported(
      kCreateSharedMem, KS_createSharedMem(&user, &kernel, interruptObjectNames().sharedMem,
                                           sizeof(UserData), 0));
  if (result != KS_OK) {
    pAppPtr = nullptr;
    pSysPtr = nullptr;
    return result;
  }
  pAppPtr = static_cast<UserData*>(user);
  pSysPtr = static_cast<UserData*>(kernel);
  pAppPtr->IntRegMemMappedSys = registerWindow(K5Devices->pSys, bridgeInterrupt(PciBridgeType));
  pAppPtr->SCS0Sys = K5Devices->pSys[0];
  std::atomic_ref(pAppPtr->hEvent)
      .store(std::atomic_ref(hEvent).load(std::memory_order_acquire), std::memory_order_release);
  return KS_OK;
}

int InterruptHandler::freeSharedMem() {
  if (pAppPtr == nullptr) return KS_OK;
  return reported(kFreeSharedMem, KS_freeSharedMem(pAppPtr));
}

int InterruptHandler::createCallBack(PCIBRIDGETYPE PciBridgeType) {
  // Without a known bridge there is no routine; the kit refuses a null one.
  const BridgeInterrupt* bridge = bridgeInterrupt(PciBridgeType);
  KSCallBackRoutine entry = bridge != nullptr ? bridge->entry : nullptr;
  return reported(kCreateCallBack,
                  KS_createCallBack(&hCallBack, entry, pSysPtr, kCallBackFlags, 0));
}

int InterruptHandler::removeCallBack() {
  return reported(kRemoveCallBack, KS_removeCallBack(hCallBack));
}

int InterruptHandler::createInterrupt(int irq, char* pDeviceName) {
  KSResourceInfoEx info{};
  Error result = reported(kGetResourceInfo, KS_getResourceInfoEx(pDeviceName, &info));
  if (result != KS_OK) return result;
  // Only reached after the shared record was made; the kit writes the
  // interrupt's handle straight into it.
  return reported(kCreateDeviceInterrupt,
                  KS_createDeviceInterrupt(&pAppPtr->hInterrupt, &info, hCallBack,
                                           kDeviceInterruptFlags));
}

int InterruptHandler::removeInterrupt() {
  return onDeviceInterrupt(pAppPtr, KS_removeInterrupt, kRemoveInterrupt);
}

int InterruptHandler::simulateInterrupt() {
  return onDeviceInterrupt(pAppPtr, KS_simulateInterrupt, kSimulateInterrupt);
}

int InterruptHandler::disableInterrupt() {
  return onDeviceInterrupt(pAppPtr, KS_disableInterrupt, kDisableInterrupt);
}

int InterruptHandler::enableInterrupt() {
  return onDeviceInterrupt(pAppPtr, KS_enableInterrupt, kEnableInterrupt);
}

Error InterruptHandler::_isr_r0_GT64115Bridge(void* pArgs, void* pContext) {
  return isr_r0_GT64115Bridge(static_cast<UserData*>(pArgs),
                              static_cast<InterruptUserContext*>(pContext));
}

Error InterruptHandler::_isr_r0_TX49Bridge(void* pArgs, void* pContext) {
  return isr_r0_TX49Bridge(static_cast<UserData*>(pArgs),
                           static_cast<InterruptUserContext*>(pContext));
}

Error InterruptHandler::isr_r0_GT64115Bridge(UserData* pUserData, InterruptUserContext* pContext) {
  return acknowledgeCardInterrupt(kGt64115Interrupt, pUserData, pContext);
}

Error InterruptHandler::isr_r0_TX49Bridge(UserData* pUserData, InterruptUserContext* pContext) {
  return acknowledgeCardInterrupt(kTx49Interrupt, pUserData, pContext);
}

Error InterruptHandler::_userThread(void* pArgs) {
  return static_cast<InterruptHandler*>(pArgs)->userThread();
}

Error InterruptHandler::userThread() {
  // The handler keeps its share until this thread has taken one.
  const std::shared_ptr<UserThreadLife> life = userThreadLife_;
  {
    std::lock_guard lock(life->mutex);
    life->started = true;
    life->changed.notify_all();
  }

  reported(kSetThreadPrio, KS_setThreadPrio(kUserThreadPriority));
  Error result = KS_OK;
  for (;;) {
    KSHandle event;
    {
      std::lock_guard lock(life->mutex);
      if (life->released) break;
      event = std::atomic_ref(hEvent).load(std::memory_order_acquire);
    }
    if (event == 0) break;
    result = KS_waitForEvent(event, 0, 0);
    if (result != KS_OK) break;
    InterruptRoutine routine;
    {
      std::lock_guard lock(life->mutex);
      if (life->released) break;
      routine = std::atomic_ref(pInterruptRoutine).load(std::memory_order_acquire);
      if (routine == nullptr) continue;
      life->inRoutine = true;
    }
    routine(0);
    std::lock_guard lock(life->mutex);
    life->inRoutine = false;
  }

  std::lock_guard lock(life->mutex);
  life->ended = true;
  life->changed.notify_all();
  return result;
}

// The card's side of the path.

int PciCard::InstallEvent() {
  InterruptHandler* handler = MyInterruptHandler;
  if (handler == nullptr || handler->eventInstalled) return 0;
  int result = handler->createEvent();
  if (result != KS_OK) return result;
  result = handler->createThread();
  if (result != KS_OK) {
    // An event left open would never be closed: the next installation
    // makes a new one over it.
    handler->closeEvent();
    return result;
  }
  handler->eventInstalled = 1;
  return 0;
}

int PciCard::InstallInterrupt() {
  char deviceName[256];
  formatResourceName(PciBusData.ksPciBusData, deviceName);
  InterruptHandler* handler = MyInterruptHandler;
  if (handler == nullptr || handler->isrInstalled) return 0;

  int result = handler->createSharedMem(PciBridgeType);
  if (result != KS_OK) return result;
  result = handler->createCallBack(PciBridgeType);
  const bool callBackCreated = result == KS_OK;
  if (callBackCreated) result = handler->createInterrupt(PciBusData.irq, deviceName);
  if (result != KS_OK) {
    // Objects left behind would never be removed: the next installation
    // makes new ones over them.
    if (callBackCreated) handler->removeCallBack();
    handler->freeSharedMem();
    handler->pAppPtr = nullptr;
    handler->pSysPtr = nullptr;
    return result;
  }

  handler->isrInstalled = 1;
  std::atomic_ref(handler->pAppPtr->count).store(0, std::memory_order_relaxed);
  gateCardInterrupt(PciBridgeType, K5Devices, true);
  return 0;
}

void PciCard::DeinstallInterrupt() {
  InterruptHandler* handler = MyInterruptHandler;
  if (handler == nullptr || !handler->isrInstalled) return;
  gateCardInterrupt(PciBridgeType, K5Devices, false);
  handler->isrInstalled = 0;
  handler->removeInterrupt();
  handler->removeCallBack();
  handler->freeSharedMem();
  handler->pAppPtr = nullptr;
}

void PciCard::DeinstallEvent() {
  InterruptHandler* handler = MyInterruptHandler;
  if (handler == nullptr || !handler->eventInstalled) return;
  handler->eventInstalled = 0;
  std::atomic_ref(handler->pInterruptRoutine).store(nullptr, std::memory_order_release);
  handler->closeEvent();
}

int PciCard::SetBoardIntRoutine(InterruptRoutine func) {
  if (MyInterruptHandler != nullptr)
    std::atomic_ref(MyInterruptHandler->pInterruptRoutine).store(func, std::memory_order_release);
  return 0;
}

int PciCard::ResetBoardIntRoutine() { return SetBoardIntRoutine(nullptr); }

// The bits of the value have no meaning beyond zero or not.
int PciCard::SetInterruptMask(int i_IRQMaskBits) {
  if (MyInterruptHandler == nullptr) return 0;
  if (i_IRQMaskBits != 0)
    MyInterruptHandler->enableInterrupt();
  else
    MyInterruptHandler->disableInterrupt();
  return 0;
}

int PciCard::SimulateInterrupt() {
  if (MyInterruptHandler != nullptr) MyInterruptHandler->simulateInterrupt();
  return 0;
}

// The exports act on the selected card and return 0 whatever happens:
// failures reach the user as message boxes only. Without a card object for
// the selected number (no search yet, or a number outside 0 to 7) they do
// nothing.

int VARIX_SetBoardIntRoutine(InterruptRoutine func) {
  if (PciCard* card = CardObject(SelectedCard())) {
    card->InstallEvent();
    card->InstallInterrupt();
    card->SetBoardIntRoutine(func);
  }
  return 0;
}

int VARIX_ResetBoardIntRoutine() {
  if (PciCard* card = CardObject(SelectedCard())) {
    card->DeinstallInterrupt();
    card->DeinstallEvent();
    card->ResetBoardIntRoutine();
  }
  return 0;
}

int VARIX_SetIntMask(int i_IRQMaskBits) {
  if (PciCard* card = CardObject(SelectedCard())) card->SetInterruptMask(i_IRQMaskBits);
  return 0;
}

int VARIX_SimulateInterrupt() {
  if (PciCard* card = CardObject(SelectedCard())) card->SimulateInterrupt();
  return 0;
}

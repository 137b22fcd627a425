// The interrupt path of one card: a device interrupt on the card's PCI
// resource, a kernel-level callback that recognises and acknowledges the
// card's interrupt, counts it and sets an event, and a user thread that waits
// on the event and calls the application's routine.
//
// The card object (PciCard) creates the handler when it sets up its devices
// and installs and removes the path through its interrupt methods; the
// handler only owns the kit objects.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "card/board.h"
#include "platform/kit/kit.h"

// The record shared between the user side and the kernel-level routine, in
// kit shared memory, reached through a user-level and a kernel-level address.
struct UserData {
  KSHandle hEvent;           // event to set, 0 when none
  int32_t irq;               // not written by the library
  KSHandle hInterrupt;       // written by the kit when the interrupt is created
  uint32_t count;            // interrupts recognised since the installation
  void* IntRegMemMappedSys;  // register window: device 9 (GT-64115) or 1 (TX49)
  void* SCS0Sys;             // device 0
};
VARIX_ASSERT_SIZE(UserData, 32);
VARIX_ASSERT_OFFSET(UserData, hEvent, 0);
VARIX_ASSERT_OFFSET(UserData, irq, 4);
VARIX_ASSERT_OFFSET(UserData, hInterrupt, 8);
VARIX_ASSERT_OFFSET(UserData, count, 12);
VARIX_ASSERT_OFFSET(UserData, IntRegMemMappedSys, 16);
VARIX_ASSERT_OFFSET(UserData, SCS0Sys, 24);

// The names of the path's kit objects. They carry the process id, so that
// the objects of two processes never share a name; they do not carry the
// card number.
struct InterruptObjectNames {
  char sharedMem[32];  // "VARIXSharedMem<pid>"
  char event[32];      // "VARIXEvent<pid>"
};
InterruptObjectNames interruptObjectNames();

class InterruptHandler {
 public:
  explicit InterruptHandler(K5DEVICES* pK5Devices);
  // The card object removes the kit objects before it deletes the handler.
  ~InterruptHandler() = default;
  InterruptHandler(const InterruptHandler&) = delete;
  InterruptHandler& operator=(const InterruptHandler&) = delete;

  int createEvent();
  // Closes the event; the user thread then ends and no longer touches the
  // handler.
  int closeEvent();
  int createThread();
  int removeThread();
  int createSharedMem(PCIBRIDGETYPE PciBridgeType);
  int freeSharedMem();
  int createCallBack(PCIBRIDGETYPE PciBridgeType);
  int removeCallBack();
  // The interrupt is found through the resource name alone; `irq` is carried
  // along unused.
  int createInterrupt(int irq, char* pDeviceName);
  int removeInterrupt();
  int simulateInterrupt();
  int disableInterrupt();
  int enableInterrupt();

  // Kernel-level entries given to the kit: `pArgs` is the kernel-level
  // UserData, `pContext` the kit's InterruptUserContext.
  static Error _isr_r0_GT64115Bridge(void* pArgs, void* pContext);
  static Error _isr_r0_TX49Bridge(void* pArgs, void* pContext);
  static Error isr_r0_GT64115Bridge(UserData* pUserData, InterruptUserContext* pContext);
  static Error isr_r0_TX49Bridge(UserData* pUserData, InterruptUserContext* pContext);

  static Error _userThread(void* pArgs);
  Error userThread();

  // Members, in this order.
  int isrInstalled;    // 1 while the device interrupt and its callback exist
  int eventInstalled;  // 1 while the event and the user thread exist
  InterruptRoutine pInterruptRoutine;
  UserData* pAppPtr;  // user-level address of the shared record
  KSHandle hEvent;
  KSHandle hCallBack;
  HANDLE hUThread;
  UserData* pSysPtr;  // kernel-level address of the shared record
  K5DEVICES* K5Devices;

 private:
  struct UserThreadLife;
  void releaseUserThread(bool eventClosed);

  // Shared with the user thread while it runs.
  std::shared_ptr<UserThreadLife> userThreadLife_;
};

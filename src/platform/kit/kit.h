// The kernel-driver kit: every kernel-level service the library uses (PCI
// bus data, physical memory, I/O ports, device interrupts, kernel callbacks,
// shared memory, events and a thread) goes through these operations.
//
// Each operation forwards to the backend chosen when the driver is opened:
// VARIX_KIT=sim (the default) drives the simulated machine, VARIX_KIT=linux
// the hardware. Every operation returns the kit's error code, KS_OK (0) for
// success, unless its comment says otherwise; KS_getErrorString gives the
// code's text.
#pragma once

#include <cstdint>

#include "varix/pci.h"

using Error = int;       // a kit error code
using KSHandle = uint32_t;  // a kit object handle; 0 is never a valid handle
using HANDLE = void*;    // a system handle

inline constexpr Error KS_OK = 0;

// Bus data type of a PCI configuration header.
inline constexpr uint32_t KS_BUS_PCI = 5;

// Resource information of a device, passed from KS_getResourceInfoEx to
// KS_createDeviceInterrupt; its content is the kit's own.
struct KSResourceInfoEx {
  uint8_t opaque[144];
};
static_assert(sizeof(KSResourceInfoEx) == 144);

// What the kit passes to a kernel-level callback on each device interrupt.
struct InterruptUserContext {
  uint32_t ctxType;
  KSHandle hInterrupt;  // the interrupt that fired
  uint32_t irq;
  uint32_t consumed;
};

// A kernel-level routine: the argument given at creation and the context of
// the call (an InterruptUserContext for device interrupts).
using KSCallBackRoutine = Error (*)(void* pArgs, void* pContext);
using KSThreadRoutine = Error (*)(void* pArgs);

// Driver.
Error KS_openDriver();
Error KS_closeDriver();
Error KS_getDriverVersion(uint32_t* version);
Error KS_getErrorString(Error code, const char** text, uint32_t language);

// PCI bus data. `slot` is (device & 0x1F) | (function << 5).
Error KS_getBusData(KSPciBusData* data, uint32_t bus, uint32_t slot, uint32_t type);
Error KS_setBusData(const KSPciBusData* data, uint32_t bus, uint32_t slot, uint32_t type);
Error KS_getResourceInfoEx(const char* deviceName, KSResourceInfoEx* info);

// I/O ports; a port is usable once a range holding it has been enabled.
Error KS_enableIoRange(uint32_t base, uint32_t count, uint32_t flags);
uint8_t KS_inpb(uint32_t port);   // the value read
uint32_t KS_inpd(uint32_t port);  // the value read
Error KS_outpb(uint32_t port, uint8_t value);
Error KS_outpd(uint32_t port, uint32_t value);

// Physical memory.
Error KS_mapPhysMem(void** user, void** kernel, uint64_t physical, uint32_t size,
                    uint32_t flags);
Error KS_unmapPhysMem(void* user);
Error KS_allocPhysMem(void** user, void** kernel, uint32_t* physical, uint32_t size,
                      uint32_t flags);
Error KS_freePhysMem(void* user);
Error KS_copyPhysMem(uint32_t physical, void* destination, uint32_t count, uint32_t flags,
                     uint32_t reserved);
Error KS_readMem(void* destination, const void* source, uint32_t size);

// Shared memory seen by the user and the kernel level.
Error KS_createSharedMem(void** user, void** kernel, const char* name, uint32_t size,
                         uint32_t flags);
Error KS_freeSharedMem(void* user);

// Events: set at kernel level, waited for by a thread.
Error KS_createEvent(KSHandle* handle, const char* name, uint32_t flags);
Error KS_setEvent(KSHandle handle);
Error KS_closeEvent(KSHandle handle);
// Returns KS_OK when the event was set; an error once it is closed.
Error KS_waitForEvent(KSHandle handle, uint32_t flags, uint32_t timeout);

// Kernel-level callbacks and device interrupts.
Error KS_createCallBack(KSHandle* handle, KSCallBackRoutine routine, void* pArgs,
                        uint32_t flags, uint32_t priority);
Error KS_removeCallBack(KSHandle handle);
Error KS_createDeviceInterrupt(KSHandle* handle, KSResourceInfoEx* info, KSHandle callBack,
                               uint32_t flags);
Error KS_enableInterrupt(KSHandle handle);
Error KS_disableInterrupt(KSHandle handle);
Error KS_simulateInterrupt(KSHandle handle);
Error KS_removeInterrupt(KSHandle handle);

// Threads.
Error KS_createThread(KSThreadRoutine routine, void* pArgs, HANDLE* handle);
Error KS_setThreadPrio(uint32_t priority);  // of the calling thread
Error KS_removeThread(HANDLE handle);

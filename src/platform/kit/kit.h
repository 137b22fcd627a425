// The kernel-driver kit: every kernel-level service the library uses (PCI
// bus data, physical memory, I/O ports, device interrupts, kernel callbacks,
// shared memory, events and a thread) goes through these operations.
//
// Each operation forwards to the backend chosen when the driver is opened:
// VARIX_KIT=sim (the default, also when the variable is empty) drives the
// simulated machine, VARIX_KIT=linux the hardware. Every operation returns the kit's error code, KS_OK (0) for
// success, unless its comment says otherwise; KS_getErrorString gives the
// code's text.
#pragma once

#include <cstdint>

#include "varix/pci.h"

using Error = int;       // a kit error code
using KSHandle = uint32_t;  // a kit object handle; 0 is never a valid handle
using HANDLE = void*;    // a system handle

inline constexpr Error KS_OK = 0;

// The kit's error codes; KS_getErrorString gives their texts.
inline constexpr Error KSERROR_NOT_OPEN = 1;          // the driver is not open
inline constexpr Error KSERROR_BAD_PARAMETER = 2;
inline constexpr Error KSERROR_DEVICE_NOT_FOUND = 3;  // no device at that bus address or with that name
inline constexpr Error KSERROR_NO_MEMORY = 4;
inline constexpr Error KSERROR_NOT_MAPPED = 5;        // no device memory at that physical address
inline constexpr Error KSERROR_PORT_NOT_ENABLED = 6;
inline constexpr Error KSERROR_OBJECT_NOT_FOUND = 7;  // no kit object with that handle or address
inline constexpr Error KSERROR_CLOSED = 8;            // the object was closed while in use
inline constexpr Error KSERROR_BUSY = 9;              // the object is still in use
inline constexpr Error KSERROR_TIMEOUT = 10;
inline constexpr Error KSERROR_NO_BACKEND = 11;       // the driver's backend could not be started
inline constexpr Error KSERROR_SYSTEM = 12;           // the host refused a resource
inline constexpr Error KSERROR_NOT_PERMITTED = 13;    // the process lacks a right the host asks for
inline constexpr Error KSERROR_NOT_BOUND = 14;        // the device is not bound for interrupts

// Bus data type of a PCI configuration header.
inline constexpr uint32_t KS_BUS_PCI = 5;

// KS_enableIoRange: with KS_IO_BYTE_PORTS in the flags the count is in
// bytes; without it the count is of 32-bit ports (4 bytes each).
inline constexpr uint32_t KS_IO_BYTE_PORTS = 0x1;

// KS_allocPhysMem: KS_PHYS_LOW takes the buffer from the low physical
// range, a pool of 16 MB; without it the buffer may lie anywhere below 2 GB.
inline constexpr uint32_t KS_PHYS_LOW = 0x200000;

// The ctxType of the InterruptUserContext of a device interrupt.
inline constexpr uint32_t KS_INTERRUPT_CONTEXT = 1;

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

// Shared memory seen by the user and the kernel level, zeroed. Names of
// shared memory and events are labels: every create makes a new object.
Error KS_createSharedMem(void** user, void** kernel, const char* name, uint32_t size,
                         uint32_t flags);
Error KS_freeSharedMem(void* user);

// Events: set at kernel level, waited for by a thread.
Error KS_createEvent(KSHandle* handle, const char* name, uint32_t flags);
Error KS_setEvent(KSHandle handle);
Error KS_closeEvent(KSHandle handle);
// Events reset when a wait takes them. Returns KS_OK when the event was set,
// KSERROR_CLOSED once it is closed (closing wakes every waiter), and
// KSERROR_TIMEOUT after `timeout` milliseconds; 0 waits without a limit.
Error KS_waitForEvent(KSHandle handle, uint32_t flags, uint32_t timeout);

// Kernel-level callbacks and device interrupts. A device interrupt starts
// enabled; its callback runs on a dispatch thread of the kit whenever the
// device raises its interrupt line and when the interrupt is simulated
// (a simulation while disabled waits for the enable). Once disable or
// remove has returned, the callback is not running and does not run again.
// A callback cannot be removed while a device interrupt uses it (busy).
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
// Of the calling thread, 1 to 255: the host's real-time scheduling
// (SCHED_FIFO) at that priority, or KSERROR_NOT_PERMITTED when the process
// lacks the right to it; the thread then keeps its scheduling.
Error KS_setThreadPrio(uint32_t priority);
// A thread cannot be stopped safely from outside: removing waits up to one
// second for its routine to return and then releases the handle; a thread
// still running (or removing itself) leaves the handle in place (busy). A
// thread whose routine returned has released its handle by itself, so
// threads that end on their own leave nothing behind; removing an ended
// thread succeeds, also more than once. A handle never given out is not
// found.
Error KS_removeThread(HANDLE handle);

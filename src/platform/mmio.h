// Register and flash accessors. Card registers and the flash window are never
// touched with plain loads and stores: every access goes through these
// functions. On hardware each is one volatile access of its width; in the
// simulator an address inside a device window reaches that device's model,
// so a register read can return the timer's current value and a flash write
// can drive the flash's command state machine.
#pragma once

#include <cstddef>
#include <cstdint>

uint8_t mmio_read8(const volatile void* address);
uint16_t mmio_read16(const volatile void* address);
uint32_t mmio_read32(const volatile void* address);
void mmio_write8(volatile void* address, uint8_t value);
void mmio_write16(volatile void* address, uint16_t value);
void mmio_write32(volatile void* address, uint32_t value);

namespace varix::mmio {

// A device model behind a window. Offsets count from the start of the
// device's own address space; width is 1, 2 or 4 bytes.
class Device {
 public:
  virtual uint32_t read(uint64_t offset, unsigned width) = 0;
  virtual void write(uint64_t offset, unsigned width, uint32_t value) = 0;

 protected:
  ~Device() = default;
};

// Routes accesses to [base, base + size) to `device`, at device offset
// `device_offset` for `base`. The range must not be accessible to plain
// loads and stores (the simulator maps it PROT_NONE), so that a stray
// access faults instead of passing unseen.
void map_window(void* base, size_t size, Device* device, uint64_t device_offset);
void unmap_window(void* base);

}  // namespace varix::mmio

// The KS_ operations of the driver, bus data, ports and physical memory:
// checks that are the same on every platform, then the backend.
#include "platform/kit/kit.h"

#include <atomic>
#include <bitset>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "platform/kit/backend.h"

namespace varix::kit {

namespace {

// Checks arguments, then hands each request to one process-wide backend. KS_openDriver publishes a
// pointer to that backend, and the operations that need it load the pointer once through
// OpenBackend, giving KSERROR_NOT_OPEN when it is null. Closing only clears the pointer: the
// backend object stays alive, so a call already under way keeps a valid object and a later open
// reuses it. Port accesses must also pass a per-port table that KS_enableIoRange fills, so a range
// has to be enabled before it is read or written.
constexpr struct {
  Error code;
  const char* text;
} kErrorTexts[] = {
    {KS_OK, "Success"},
    {KSERROR_NOT_OPEN, "The kit driver is not open"},
    {KSERROR_BAD_PARAMETER, "Invalid parameter"},
    {KSERROR_DEVICE_NOT_FOUND, "No such device"},
    {KSERROR_NO_MEMORY, "Not enough memory"},
    {KSERROR_NOT_MAPPED, "No device memory at this physical address"},
    {KSERROR_PORT_NOT_ENABLED, "I/O port not enabled"},
    {KSERROR_OBJECT_NOT_FOUND, "No such kit object"},
    {KSERROR_CLOSED, "The object has been closed"},
    {KSERROR_BUSY, "The object is still in use"},
    {KSERROR_TIMEOUT, "Timed out"},
    {KSERROR_NO_BACKEND, "The kit driver's backend could not be started"},
    {KSERROR_SYSTEM, "The host refused a resource"},
    {KSERROR_NOT_PERMITTED, "The host does not give this process the right to it"},
    {KSERROR_NOT_BOUND, "The device is not bound to uio_pci_generic for its interrupt"},
};

// Port numbers run from 0 to 0xFFFF; this is also the size of the table of enabled ports.
constexpr uint32_t kPortSpace = 0x10000;

// Process-wide and never destroyed: the library still calls the kit from
// its destructor function while the process exits.
struct Driver {
  // Guards the creation of the backend and every change of `open`. Readers of `open` do not take
  // it.
  std::mutex mutex;
  std::unique_ptr<Backend> backend;  // chosen once, at the first open
  // Null while the driver is closed; it does not own the backend.
  std::atomic<Backend*> open{nullptr};
  // Apart from `mutex`, so a port access does not wait while a backend is being created.
  std::mutex ports_mutex;
  // One bit per byte-wide port. Bits are set but not cleared, so a range stays enabled across a
  // close and reopen.
  std::bitset<kPortSpace> enabled_ports;
};

// The language runs the static's initialisation once, even when several threads make the first
// call together.
Driver& TheDriver() {
  static Driver* driver = new Driver;
  return *driver;
}

// An empty VARIX_KIT counts as unset, as a shell's `VARIX_KIT= app` means.
std::unique_ptr<Backend> ChooseBackend(std::string* error) {
  const char* choice = std::getenv("VARIX_KIT");
  std::string_view name = choice != nullptr && *choice != '\0' ? choice : "sim";
  if (name == "sim") return CreateSimBackend(error);
  if (name == "linux") return CreateLinuxBackend(error);
  *error = "VARIX_KIT=" + std::string(name) + ": unknown backend (expected sim or linux)";
  // A null result goes with a text in `error`, which KS_openDriver prints.
  return nullptr;
}

bool PortsEnabled(uint32_t port, unsigned width) {
  Driver& driver = TheDriver();
  // Subtracting avoids the wrap that port + width could have. Port 0xFFFE with width 4 leaves 2
  // bytes, so it is refused. The first test must come first, or the subtraction itself would wrap.
  if (port >= kPortSpace || kPortSpace - port < width) return false;
  std::lock_guard lock(driver.ports_mutex);
  // Each byte of the access must be enabled. With only 0x300 to 0x303 enabled, a 4-byte access at
  // 0x302 fails at 0x304.
  for (unsigned i = 0; i < width; ++i) {
    if (!driver.enabled_ports.test(port + i)) return false;
  }
  return true;
}

// A read has no room for an error code, so a closed driver or a port not enabled reads as all
// ones, which a caller cannot tell from a device that returns that value.
uint32_t PortRead(uint32_t port, unsigned width) {
  Backend* backend = OpenBackend();
  // Width 4 is a case of its own because shifting a 32-bit value by 32 is undefined. Width 1 gives
  // (1 << 8) - 1 = 0xFF.
  const uint32_t all_ones = width == 4 ? 0xFFFFFFFFu : (1u << (8 * width)) - 1;
  if (backend == nullptr || !PortsEnabled(port, width)) return all_ones;
  return backend->port_read(port, width);
}

Error PortWrite(uint32_t port, unsigned width, uint32_t value) {
  Backend* backend = OpenBackend();
  if (backend == nullptr) return KSERROR_NOT_OPEN;
  if (!PortsEnabled(port, width)) return KSERROR_PORT_NOT_ENABLED;
  // The backend returns nothing here, so KS_OK means that the write was handed over, not that the
  // device took it.
  backend->port_write(port, width, value);
  return KS_OK;
}

// "PCI\VEN_vvvv&DEV_dddd&SUBSYS_ssssuuuu\0", the hexadecimal digits in
// either case; the name ends with a backslash and the digit 0.
bool ParseResourceName(std::string_view name, PciIdentity* id) {
  // In the order of the name, where the subsystem comes before its vendor. A failed parse may
  // leave the earlier fields filled, so `id` counts only after true.
  uint16_t* fields[] = {&id->vendor, &id->device, &id->subsystem, &id->subsystem_vendor};
  // The fixed text before each field, then the ending. The empty piece stands between the last two
  // fields, which touch; the ending is two characters, not a terminating NUL.
  constexpr std::string_view kPieces[] = {"PCI\\VEN_", "&DEV_", "&SUBSYS_", "", "\\0"};
  size_t field = 0;
  for (std::string_view piece : kPieces) {
    if (!name.starts_with(piece)) return false;
    name.remove_prefix(piece.size());
    // The ending has no digits after it.
    if (field == std::size(fields)) break;
    uint32_t value = 0;
    for (int i = 0; i < 4; ++i) {
      if (name.empty()) return false;
      const char c = name[0];
      const int digit = c >= '0' && c <= '9'   ? c - '0'
                        : c >= 'A' && c <= 'F' ? c - 'A' + 10
                        : c >= 'a' && c <= 'f' ? c - 'a' + 10
                                               : -1;
      if (digit < 0) return false;
      // Each digit moves the earlier ones up by four bits: "1a2B" goes 0x1, 0x1A, 0x1A2, 0x1A2B.
      value = value << 4 | static_cast<uint32_t>(digit);
      name.remove_prefix(1);
    }
    *fields[field++] = static_cast<uint16_t>(value);
  }
  // Text after the ending makes the name invalid.
  return name.empty();
}

}  // namespace

// The acquire pairs with the release in KS_openDriver, so a thread that sees the pointer also sees
// the backend fully built.
Backend* OpenBackend() { return TheDriver().open.load(std::memory_order_acquire); }

// Works before the driver is opened: it creates the backend if need be but leaves `open` alone,
// and a later KS_openDriver takes the same object. A failure gives nullopt without printing its
// text, and the next call tries again.
std::optional<std::string> MachineName() {
  Driver& driver = TheDriver();
  std::lock_guard lock(driver.mutex);
  if (driver.backend == nullptr) {
    std::string error;
    driver.backend = ChooseBackend(&error);
  }
  if (driver.backend == nullptr) return std::nullopt;
  return driver.backend->machine_name();
}

// Prints each distinct text once per process, so a condition met on every call does not flood
// stderr.
void Note(const std::string& text) {
  // Both live through the process's exit, when the library still calls the kit.
  static auto* mutex = new std::mutex;
  static auto* said = new std::set<std::string>;
  std::lock_guard lock(*mutex);
  if (said->insert(text).second) std::fprintf(stderr, "varix kit: %s\n", text.c_str());
}

}  // namespace varix::kit

using varix::kit::Backend;
using varix::kit::OpenBackend;

// Opens are not counted: a second open changes nothing, and one close ends them all.
Error KS_openDriver() {
  varix::kit::Driver& driver = varix::kit::TheDriver();
  std::lock_guard lock(driver.mutex);
  // Relaxed is enough, since `open` changes only under the mutex held here.
  if (driver.open.load(std::memory_order_relaxed) != nullptr) return KS_OK;
  // The backend may be left from MachineName or an earlier open. After a failure it stays null, so
  // the next open tries again.
  if (driver.backend == nullptr) {
    std::string error;
    driver.backend = varix::kit::ChooseBackend(&error);
    if (driver.backend == nullptr) {
      std::fprintf(stderr, "varix kit: %s\n", error.c_str());
      return KSERROR_NO_BACKEND;
    }
  }
  driver.open.store(driver.backend.get(), std::memory_order_release);
  return KS_OK;
}

// Does not wait for operations in progress; they finish on the pointer they loaded.
Error KS_closeDriver() {
  varix::kit::Driver& driver = varix::kit::TheDriver();
  std::lock_guard lock(driver.mutex);
  if (driver.open.load(std::memory_order_relaxed) == nullptr) return KSERROR_NOT_OPEN;
  driver.open.store(nullptr, std::memory_order_release);
  return KS_OK;
}

Error KS_getDriverVersion(uint32_t* version) {
  // The open check comes before the argument checks, so a closed driver is reported even when the
  // arguments are bad too.
  Backend* backend = OpenBackend();
  if (backend == nullptr) return KSERROR_NOT_OPEN;
  if (version == nullptr) return KSERROR_BAD_PARAMETER;
  *version = backend->version();
  return KS_OK;
}

// Works with the driver closed too: it is what explains a failed open.
Error KS_getErrorString(Error code, const char** text, uint32_t language) {
  if (text == nullptr) return KSERROR_BAD_PARAMETER;
  for (const auto& entry : varix::kit::kErrorTexts) {
    if (entry.code == code) {
      *text = entry.text;
      // The text is a string literal, which the caller must not free.
      return KS_OK;
    }
  }
  *text = "Unknown error";
  // The text is set even for an unknown code, so it can be printed whatever is returned.
  return KSERROR_BAD_PARAMETER;
}

Error KS_getBusData(KSPciBusData* data, uint32_t bus, uint32_t slot, uint32_t type) {
  Backend* backend = OpenBackend();
  if (backend == nullptr) return KSERROR_NOT_OPEN;
  if (data == nullptr || type != KS_BUS_PCI || bus > 0xFF || slot > 0xFF) return KSERROR_BAD_PARAMETER;
  // Slot 0x43 is device 3, function 2. The limit of 0xFF keeps the function within 0 to 7.
  return backend->get_bus_data(bus, slot & 0x1F, slot >> 5, data);
}

Error KS_setBusData(const KSPciBusData* data, uint32_t bus, uint32_t slot, uint32_t type) {
  Backend* backend = OpenBackend();
  if (backend == nullptr) return KSERROR_NOT_OPEN;
  if (data == nullptr || type != KS_BUS_PCI || bus > 0xFF || slot > 0xFF) return KSERROR_BAD_PARAMETER;
  return backend->set_bus_data(bus, slot & 0x1F, slot >> 5, *data);
}

Error KS_getResourceInfoEx(const char* deviceName, KSResourceInfoEx* info) {
  Backend* backend = OpenBackend();
  if (backend == nullptr) return KSERROR_NOT_OPEN;
  varix::kit::PciIdentity id{};
  // The null test must precede the parse, which builds a string_view from the pointer.
  if (deviceName == nullptr || info == nullptr || !varix::kit::ParseResourceName(deviceName, &id)) {
    return KSERROR_BAD_PARAMETER;
  }
  return backend->find_device(id, info);
}

Error KS_enableIoRange(uint32_t base, uint32_t count, uint32_t flags) {
  Backend* backend = OpenBackend();
  if (backend == nullptr) return KSERROR_NOT_OPEN;
  // In 64 bits, because a count of 0x40000001 times 4 would wrap to 4 and pass the range check.
  const uint64_t bytes = (flags & KS_IO_BYTE_PORTS) != 0 ? count : uint64_t{count} * 4;
  if (bytes == 0 || base >= varix::kit::kPortSpace || varix::kit::kPortSpace - base < bytes) {
    return KSERROR_BAD_PARAMETER;
  }
  // The backend goes first, so a range it refuses leaves no bits set. The cast loses nothing, as
  // the check above limits `bytes` to 0x10000.
  if (Error error = backend->enable_ports(base, static_cast<uint32_t>(bytes)); error != KS_OK) {
    return error;
  }
  varix::kit::Driver& driver = varix::kit::TheDriver();
  std::lock_guard lock(driver.ports_mutex);
  for (uint64_t port = base; port < base + bytes; ++port) driver.enabled_ports.set(port);
  return KS_OK;
}

uint8_t KS_inpb(uint32_t port) { return static_cast<uint8_t>(varix::kit::PortRead(port, 1)); }
uint32_t KS_inpd(uint32_t port) { return varix::kit::PortRead(port, 4); }
Error KS_outpb(uint32_t port, uint8_t value) { return varix::kit::PortWrite(port, 1, value); }
Error KS_outpd(uint32_t port, uint32_t value) { return varix::kit::PortWrite(port, 4, value); }

// The mapping flags ask for an uncached view; every view of the simulated
// machine is one, and so is a BAR's resource file as the kernel maps it, so
// they are accepted as they come.
Error KS_mapPhysMem(void** user, void** kernel, uint64_t physical, uint32_t size, uint32_t flags) {
  Backend* backend = OpenBackend();
  if (backend == nullptr) return KSERROR_NOT_OPEN;
  if (user == nullptr || size == 0) return KSERROR_BAD_PARAMETER;
  void* address = nullptr;
  // On failure the caller's pointers are left untouched.
  if (Error error = backend->map(physical, size, &address); error != KS_OK) return error;
  *user = address;
  // Both levels share one address space, so the two addresses are equal; `kernel` is optional.
  if (kernel != nullptr) *kernel = address;
  return KS_OK;
}

Error KS_unmapPhysMem(void* user) {
  Backend* backend = OpenBackend();
  if (backend == nullptr) return KSERROR_NOT_OPEN;
  // The backend keeps the record of mappings and decides whether the address is one of them.
  return backend->unmap(user);
}

Error KS_allocPhysMem(void** user, void** kernel, uint32_t* physical, uint32_t size,
                      uint32_t flags) {
  Backend* backend = OpenBackend();
  if (backend == nullptr) return KSERROR_NOT_OPEN;
  if (user == nullptr || physical == nullptr) return KSERROR_BAD_PARAMETER;
  void* address = nullptr;
  uint32_t bus_address = 0;
  // The size is not checked here, zero included; the backend judges it. The outputs are written
  // only after success.
  if (Error error = backend->alloc(size, flags, &address, &bus_address); error != KS_OK) {
    return error;
  }
  *user = address;
  if (kernel != nullptr) *kernel = address;
  *physical = bus_address;
  return KS_OK;
}

Error KS_freePhysMem(void* user) {
  Backend* backend = OpenBackend();
  if (backend == nullptr) return KSERROR_NOT_OPEN;
  return backend->free(user);
}

Error KS_copyPhysMem(uint32_t physical, void* destination, uint32_t count, uint32_t flags,
                     uint32_t reserved) {
  Backend* backend = OpenBackend();
  if (backend == nullptr) return KSERROR_NOT_OPEN;
  // Copying nothing succeeds before the destination is looked at, so it may be null then.
  if (count == 0) return KS_OK;
  if (destination == nullptr) return KSERROR_BAD_PARAMETER;
  return backend->copy_from_physical(physical, destination, count);
}

Error KS_readMem(void* destination, const void* source, uint32_t size) {
  Backend* backend = OpenBackend();
  if (backend == nullptr) return KSERROR_NOT_OPEN;
  // As in KS_copyPhysMem, a size of zero succeeds even with null pointers.
  if (size == 0) return KS_OK;
  if (destination == nullptr || source == nullptr) return KSERROR_BAD_PARAMETER;
  return backend->read_memory(destination, source, size);
}

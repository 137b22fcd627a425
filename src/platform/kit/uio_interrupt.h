// A PCI device's interrupt through the kernel's generic UIO driver for PCI
// (uio_pci_generic): a read of its node /dev/uioN returns the count of
// interrupts so far, 4 bytes, once the next one has come; the kernel masks
// the line until a write of 1 lets it through again.
#pragma once

#include <memory>
#include <string>

#include "platform/kit/backend.h"
#include "platform/kit/sysfs_pci.h"

namespace varix::kit {

// The interrupt of device `name` (its node found through the device's uio
// directory, opened under `dev`); KSERROR_NOT_BOUND, noted with the device
// and the driver to bind, when it has no node.
Error OpenUioInterrupt(const SysfsPci& pci, const std::string& dev, const std::string& name,
                       std::unique_ptr<InterruptSource>* source);

}  // namespace varix::kit

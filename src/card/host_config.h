// The table of host PCI configuration headers that a TX49 card's operating
// system asks for: the first 64 bytes of up to 100 headers, taken bus by bus
// and slot by slot.
#pragma once

#include <functional>

#include "varix/pci.h"

inline constexpr unsigned kHostConfigEntries = 100;
inline constexpr unsigned kHostConfigEntrySize = 64;
inline constexpr unsigned kHostConfigTableSize = kHostConfigEntries * kHostConfigEntrySize;

// Reads the configuration header of function 0 of a slot; false when the
// slot holds no device.
using PciHeaderReader = std::function<bool(unsigned bus, unsigned slot, KSPciBusData* header)>;

// Fills `table` from the headers that `read` gives, in bus and slot order,
// until 100 entries are written. Returns the number of entries, or -1 (and
// writes nothing) when `table` is null or `table_size` is not 6400.
int CopyHostConfigs(void* table, unsigned table_size, const PciHeaderReader& read);

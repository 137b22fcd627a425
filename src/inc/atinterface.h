// The buses of the card's option modules: what the BusNumber word of an
// option descriptor (varix/options.h) names. The library passes the number
// through; it addresses the resource, scanner and cam-table buses itself.
#pragma once

#include <cstdint>

// The card's operating system's list of its buses.
inline constexpr uint32_t PCIBUSIO = 100;
inline constexpr uint32_t PCIBUSMEM = 200;
inline constexpr uint32_t CANOPENBUS = 400;
inline constexpr uint32_t INTERBUS = 500;
inline constexpr uint32_t ECBUS = 600;
inline constexpr uint32_t RESOURCEBUS = 1000;
inline constexpr uint32_t SCANNERBUS = 1100;
inline constexpr uint32_t ELCAMBUS = 1200;
inline constexpr uint32_t TCBUS = 1300;
inline constexpr uint32_t WUX4420BUS = 1400;
inline constexpr uint32_t COTBUS = 2000;
inline constexpr uint32_t RTCPBUS = 2100;

// The buses an option descriptor addresses.
enum ATBusNr : uint32_t {
  CanOpenBus = CANOPENBUS,
  InterBus = INTERBUS,
  ResourcenBus = RESOURCEBUS,
  ScannerBus = SCANNERBUS,
  ElCamBus = ELCAMBUS,
  TcBus = TCBUS,
};

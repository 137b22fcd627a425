// The scanner option's functions: the Index of an option descriptor on the
// scanner bus (device 0, sub-index 0). The scanner records data into a ring
// in card RAM; the host reads the ring's state and reports the bytes it took.
#pragma once

#include <cstdint>

enum SCANFUNCTION : uint32_t {
  SCAN_FUNCTION = 0,
  F_SCAN_CLEAN = 1,
  F_SCAN_INIT = 2,
  F_SCAN_STARTSTOP = 3,
  F_SCAN_STATUS = 4,
  F_SCAN_SIZEBUFFER = 5,    // size of the ring in bytes
  F_SCAN_TIMEFACTOR = 6,
  F_SCAN_RECORDSTOSCAN = 7,
  F_SCAN_RECORDSSCANNED = 8,
  F_SCAN_SIZEOFRECORD = 9,
  F_SCAN_CHECKBUFFER = 10,  // free bytes of the ring
  F_SCAN_HWSTROBE = 11,
  F_SCAN_GETPOUT = 20,      // card address of the next byte to take
  F_SCAN_GETPTOP = 21,      // card address where wrapped data end, 0 when they do not wrap
  F_SCAN_FREEBUFFER = 22,   // written: the number of bytes the host has taken
  F_SCAN_GETPSTART = 23,
  F_SCAN_SYNCOUT = 64,
  F_SCAN_PROCESSLIST = 256,
  F_SCAN_MEMCHECK = 257,
};

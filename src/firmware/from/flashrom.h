// The driver of the card's flash: a 32-bit bus made of two identical 16-bit
// devices side by side. The low half-word of every bus word belongs to one
// device (column 0), the high half-word to the other (column 1). Every
// command goes to both devices at once as a 32-bit word that holds the
// 16-bit command twice (fromgroup), and every status is read as a 32-bit
// word and judged per half. The driver knows one bank: device word a is
// bus word a.
//
// The flash window is a device, so every access goes through the mmio
// accessors, one 32-bit access reaching both devices. The driver keeps one
// cookie for the process, built by the first open that finds a flash, and
// writes its trace into the message buffer within a budget for the whole
// process. No locks: one flash operation at a time per process, which the
// caller ensures, and the card's processor leaves the flash alone meanwhile.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "firmware/from/flashdev.h"

using fromdev_t = uint16_t;    // a datum of one device
using fromgroup_t = uint32_t;  // a bus word: both devices
using from_pt = volatile fromgroup_t*;

// A 16-bit command in both half-words.
constexpr fromgroup_t fromgroup(fromdev_t x) { return x | fromgroup_t{x} << 16; }

// The low 32 bits of a host address, as the driver reports addresses.
inline uint32_t fromlow32(const volatile void* address) {
  return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(address));
}

enum frombootsects : uint8_t {
  FBNONE = 0,  // no boot sectors
  FBTOP = 1,   // boot sectors at the top
  FBBOT = 2,   // at the bottom
};

// Flags of a part, in its row and then in the cookie.
inline constexpr uint32_t kFromCommandDelay = 0x2;  // a busy delay after each command but program
inline constexpr uint32_t kFromUnlockReset = 0x4;   // reset with the unlock cycles before 0xF0
inline constexpr uint32_t kFromIntel = 0x8;         // Intel-style command set
inline constexpr uint32_t kFromAmd = 0x20;          // AMD-style command set
inline constexpr uint32_t kFromEight8KBoot = 0x80;  // boot area of eight 8 K sectors; autoselect
                                                    // at the sector's base
inline constexpr uint32_t kFromProtAutoselect = 0x100;  // protection at word 2 in autoselect
inline constexpr uint32_t kFromProtStatusRegs = 0x200;  // protection in the block status registers
inline constexpr uint32_t kFromExtraId = 0x800;         // identified only with the row's extra id
// The flags of the probe, until it has found the part's row.
inline constexpr uint32_t kFromProbeFlags = kFromCommandDelay | kFromUnlockReset;

// Flag of a program request: a partial sector that needs an erase may be
// merged with the rest of the sector.
inline constexpr int kFromMerge = 0x4;

// A row of the part table; sizes are per device.
struct fromdevinfo {
  const char* name;  // null ends the table
  uint8_t man;       // maker id
  uint8_t dev;       // device id
  frombootsects boot;
  uint32_t dsize;    // bytes per device
  uint32_t secsize;  // bytes per device sector
  uint32_t flags;
  uint32_t dlbank1;  // first bank of the simultaneous-operation parts (not read)
  uint8_t xid;       // extra id
};

// A row of the maker table.
struct frommaninfo {
  const char* name;  // prefix of the part names; null ends the table
  uint8_t id;
};

// The driver's cookie.
struct fromcookie {
  flashcookie common;  // the generic handle: a flashcookie_t of the driver points here
  volatile uint8_t* rbase;  // where the flash is read
  volatile uint8_t* pbase;  // where commands and data are written and statuses read
  uint32_t mapbase;   // low 32 bits of the window address
  uint32_t virtoffs;  // added to every offset before addressing: 0
  const fromdevinfo* dv;
  const frommaninfo* mf;
  uint32_t devsize;  // bytes of one device
  uint32_t secsize;  // bytes of one device sector (the bus sector is twice as large)
  uint32_t flags;
  uint16_t cmd1_offs;  // device word addresses of the unlock cycles
  uint16_t cmd2_offs;
  uint8_t devsize_log2;
  uint8_t nbanks;
  uint32_t size;     // bytes of the whole flash; 0 until a probe has succeeded
  char* protect;     // one byte per sector, built on first use; null until then
  // Whether a poll of the erase or programming call under way has run out
  // of time; unset between calls.
  std::optional<bool> call_timed_out;
};
using fromcookie_t = fromcookie*;
static_assert(offsetof(fromcookie, common) == 0, "a flashcookie_t of the driver is its fromcookie");

// One piece of a programming plan.
struct fromvec {
  uint32_t offs;
  const void* mem;  // the bytes to write
  uint32_t nb;
  uint32_t erase;   // 3 when the sector must be erased first, else 0
  int scratch;      // 1 when mem is a merge buffer that the plan owns
};

extern const frommaninfo manuf[9];
extern const fromdevinfo devinfo[58];
extern fromcookie flash_cookie;
extern flashdev fromdev;
extern flashboard fromboard;

// --- Identification and access ----------------------------------------------

// Opens the flash at the window's host address; the cookie, or null when no
// known part answers there. Empties the message buffer.
flashcookie_t _sbd_fromopen(uintptr_t devaddr);
// Identifies the part: 0, or -1 when no row matches.
int _flashrom_probe(fromcookie* fcp, unsigned offs);
// Reads the ids (each pointer may be null); the protection of the sector at
// offs, nonzero when protected.
int fromautoselect(fromcookie_t fcp, unsigned offs, unsigned char* manp, unsigned char* devp,
                   unsigned char* xidp);
// Returns the devices of a bank to reading their array.
void fromreset(fromcookie_t fcp, unsigned bank, unsigned col, unsigned flags);
// Writes the unlock cycles and command cmd at device word (offs | cmd1_offs);
// with unlock_again the unlock cycles once more.
void fromcmd_amdoffs(fromcookie_t fcp, unsigned bank, unsigned col, unsigned flags, fromdev_t cmd,
                     int unlock_again, unsigned offs);
// Bank, column and bus word address of a flash offset (the result).
unsigned foffs2addr(fromcookie_t fcp, unsigned offs, unsigned* bankp, unsigned* colp);
// The host address of bus word `word` of `bank`.
from_pt fromword(fromcookie_t fcp, unsigned bank, unsigned word);

// The driver's cookie behind cp once a probe has succeeded, else null; the
// device operations do nothing on another (-1).
fromcookie_t fromopened(flashcookie_t cp);

int frominfo(flashcookie_t cp, unsigned offs, flashinfo* info);
// 0, or -1 when the range reaches beyond the flash.
int fromreadbytes(const flashcookie_t cp, unsigned offs, void* buf, unsigned nb, unsigned flags);
int fromgetparts(flashcookie_t cp, flashparts* parts);
int fromsetparts(flashcookie_t cp, flashparts* parts);

// The trace: formatted as printf does into 256 bytes and appended to the
// message buffer while the process's budget lasts.
void DBG(const char* format, ...) __attribute__((format(printf, 1, 2)));

// --- Erase and program --------------------------------------------------------

// How long a poll waits for a part that neither completes nor reports a
// failure, in milliseconds. Once one poll of an erase or programming call
// (a device or sector erase, a byte range, or a poll on its own) has run
// out of time, every further poll of that call gives up at its first read:
// a part that never completes holds a call that long and not once per
// word, while a sound part is never cut short however long the call.
extern uint32_t frompoll_limit_ms;

int fromerasedevice(flashcookie_t cp);
int fromerasesector(flashcookie_t cp, unsigned offset);
int fromprogrambytes(flashcookie_t cp, unsigned offs, const void* mem, unsigned nb, int flags);
// The one-word cache; with mem null it writes out a pending word.
int fromprogramtiny(fromcookie_t fcp, unsigned offs, const char* mem, unsigned nb, int flags);
// Programs a range of whole bus words.
int fromprogramaligned(fromcookie_t fcp, unsigned offs, const void* buf, unsigned nbytes, int flags);
// Forgets what the cookie knows of its window's sectors: the protection map
// and a word cached for it.
void fromforget(fromcookie_t fcp);
// 3 when the piece needs an erase, else 0.
unsigned fromerasemask(fromcookie_t fcp, fromvec* v, int flags);
// Number, start and size of the sector that holds offs; -1 (start and size
// 0) outside bank 0.
int findsector(fromcookie_t fcp, unsigned offs, unsigned* soffsp, unsigned* ssizep);
// As findsector for start and size; the sector's protection byte, 1 when it
// lies outside bank 0 or the protection map cannot be built.
int sectorinfo(fromcookie_t fcp, unsigned offs, unsigned* soffsp, unsigned* ssizep);
// Wait for an erase or program at bus word fp to complete and check it
// against expect: data polling (AMD-style) or status polling (Intel-style).
// 0 or -5.
int frompoll_amd(fromcookie_t fcp, from_pt fp, fromgroup_t expect, unsigned flags);
int frompoll_ibcs(fromcookie_t fcp, from_pt fp, fromgroup_t expect, unsigned flags);

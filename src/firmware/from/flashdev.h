// The generic flash interface: what a flash driver offers through its
// cookie (the operations of its devices and of its board), and the record
// that describes a flash. The driver of the card's flash is flashrom.h;
// the boot command and the erase exports reach it through these.
#pragma once

#include <cstdint>

// Description of a flash, filled by the `devinfo` operation.
struct flashinfo {
  char name[32];      // maker prefix and part name, e.g. "AMD Am29LV160T"
  uint32_t base;      // low 32 bits of the host address of the program window
  uint32_t size;      // bytes of the whole flash (both devices)
  uint32_t mapbase;   // low 32 bits of the window address of the first open
  uint8_t unit;       // bytes of one bus word: 4
  uint32_t maxssize;  // bytes of a full sector on the bus
  uint32_t soffs;     // start of the sector that holds the offset asked about
  uint32_t ssize;     // its size
  int sprot;          // its protection, nonzero when protected
};

struct flashcookie;
using flashcookie_t = flashcookie*;

// The operations of a flash device. Offsets are byte offsets into the
// flash; results are 0 or a negative code of the driver.
struct flashdev {
  int (*devinfo)(flashcookie_t cookie, unsigned offs, flashinfo* info);
  int (*deverasedevice)(flashcookie_t cookie);
  int (*deverasesector)(flashcookie_t cookie, unsigned offset);
  // Writes nb bytes of mem at offs. Flag 0x4 lets a write that needs an
  // erase merge the rest of the sector. A write of fewer than four bytes
  // may stay in a one-word cache until a later write; a call with mem null
  // writes such a word out, so a load ends with one.
  int (*devprogrambytes)(flashcookie_t cookie, unsigned offs, const void* mem, unsigned nb, int flags);
  // Copies nb bytes from offs. The flash window is a device, so the flash
  // is read only through here, never by plain loads.
  int (*devreadbytes)(flashcookie_t cookie, unsigned offs, void* buf, unsigned nb, unsigned flags);
};

// The board's division of a flash into parts.
struct flashpart {
  int type;
  unsigned offs;
  unsigned size;
};
using flashparts = flashpart[8];

struct flashboard {
  int (*getparts)(flashcookie_t cookie, flashparts* parts);
  int (*setparts)(flashcookie_t cookie, flashparts* parts);
};

// The generic handle of an open flash.
struct flashcookie {
  flashdev* dev;
  flashboard* board;
};

// The cookie of the last open, or null after an open that found no flash.
extern flashcookie_t FlashCookie;

// Opens the flash at the window FlashBaseAddress and stores its cookie in
// FlashCookie; fills info for offset 0 when info is not null. 1 when a
// flash was found, else 0.
int GetFlashCookie(void* FlashBaseAddress, flashinfo* info);

// Open the flash at a window with pMsgBuffer as the message buffer and
// erase the whole flash (after describing it, which reads the protection
// of every sector) or the sector that holds sector * the device sector
// size, each under HoldBootAndFlash. The erase's result, or 200 when no
// flash was found.
int FlashEraseDevice(void* FlashBaseAddress, char* pMsgBuffer);
int FlashEraseSector(void* FlashBaseAddress, int sector, char* pMsgBuffer);

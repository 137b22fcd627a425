// Identification of the card's flash and access to it: addressing, command
// writes, the autoselect probe, the open, the description, reading and the
// trace.
#include "firmware/from/flashrom.h"

#include <algorithm>
#include <bit>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "firmware/message_buffer.h"
#include "platform/mmio.h"

// Bus words hold device 0 in their low half-word as the host reads them.
static_assert(std::endian::native == std::endian::little);

fromcookie flash_cookie{};
flashcookie_t FlashCookie = nullptr;
flashdev fromdev{frominfo, fromerasedevice, fromerasesector, fromprogrambytes, fromreadbytes};
flashboard fromboard{fromgetparts, fromsetparts};

namespace {

// Until the part is known, a device size that reaches the command words.
constexpr uint32_t kProbeDevsize = 1u << 20;
constexpr uint8_t kProbeDevsizeLog2 = 20;
constexpr uint16_t kUnlock1 = 0x5555;
constexpr uint16_t kUnlock2 = 0x2AAA;
constexpr unsigned kCommandDelayLoops = 1000000;

// Reads of the global status register before the block status registers
// of a part count as unreadable.
constexpr unsigned kStatusRegisterReads = 1000000;

constexpr fromgroup_t kReadyBoth = 0x00800080;

}  // namespace

from_pt fromword(fromcookie_t fcp, unsigned bank, unsigned word) {
  // Column 0: a 32-bit access there reaches both devices.
  const uintptr_t bank_offset = uintptr_t{bank} << (fcp->devsize_log2 + 1);
  return reinterpret_cast<from_pt>(fcp->pbase + bank_offset + 4 * uintptr_t{word});
}

unsigned foffs2addr(fromcookie_t fcp, unsigned offs, unsigned* bankp, unsigned* colp) {
  const uint32_t o = offs + fcp->virtoffs;
  const unsigned shift = fcp->devsize_log2 + 1u;
  const uint32_t r = static_cast<uint32_t>(o & ((uint64_t{1} << shift) - 1));
  if (bankp != nullptr) *bankp = static_cast<unsigned>(uint64_t{o} >> shift);
  if (colp != nullptr) *colp = (r >> 1) & 1;
  return r >> 2;
}

void fromcmd_amdoffs(fromcookie_t fcp, unsigned bank, unsigned col, unsigned flags, fromdev_t cmd,
                     int unlock_again, unsigned offs) {
  mmio_write32(fromword(fcp, bank, fcp->cmd1_offs), fromgroup(0xAA));
  mmio_write32(fromword(fcp, bank, fcp->cmd2_offs), fromgroup(0x55));
  mmio_write32(fromword(fcp, bank, offs | fcp->cmd1_offs), fromgroup(cmd));
  if ((fcp->flags & kFromCommandDelay) != 0 && cmd != 0xA0) {
    volatile unsigned loops = kCommandDelayLoops;
    while (loops != 0) loops = loops - 1;
  }
  if (unlock_again != 0) {
    mmio_write32(fromword(fcp, bank, fcp->cmd1_offs), fromgroup(0xAA));
    mmio_write32(fromword(fcp, bank, fcp->cmd2_offs), fromgroup(0x55));
  }
}

// AMD-style parts read their array after 0xF0, Intel-style ones after 0xFF
// (read array) and 0x50 (clear status); each ignores the other's commands.
void fromreset(fromcookie_t fcp, unsigned bank, unsigned col, unsigned flags) {
  from_pt word = fromword(fcp, bank, 0);
  if ((fcp->flags & kFromUnlockReset) != 0) {
    fromcmd_amdoffs(fcp, bank, col, flags, 0xF0, 0, 0);
  } else {
    mmio_write32(word, fromgroup(0xF0));
  }
  mmio_write32(word, fromgroup(0xFF));
  mmio_write32(word, fromgroup(0x50));
  (void)mmio_read32(word);
}

namespace {

// Protection of the sector at bus word `addr` as the block status registers
// report it. A part whose registers never get ready counts its sector as
// protected, so nothing is written to it.
bool StatusRegisterProtection(fromcookie_t fcp, unsigned bank, unsigned addr) {
  from_pt word0 = fromword(fcp, bank, 0);
  for (fromdev_t command : {0xFF, 0x97, 0xD0, 0x71}) mmio_write32(word0, fromgroup(command));
  unsigned reads = 0;
  while ((mmio_read32(fromword(fcp, bank, 2)) & kReadyBoth) != kReadyBoth) {
    if (++reads == kStatusRegisterReads) return true;
  }
  // The block's register is word 1 of its sector. A bus sector is
  // 2 x secsize bytes, that is secsize / 2 bus words, so its first word is
  // addr & ~(secsize / 2 - 1), the word the autoselect uses; a mask of
  // ~(secsize - 1) would name the even sector below an odd one and report
  // that sector's lock for it.
  addr &= ~(fcp->secsize / 2 - 1);
  return (mmio_read32(fromword(fcp, bank, addr | 1)) & 0x00400040) != 0x00400040;
}

}  // namespace

int fromautoselect(fromcookie_t fcp, unsigned offs, unsigned char* manp, unsigned char* devp,
                   unsigned char* xidp) {
  unsigned bank = 0;
  unsigned addr = foffs2addr(fcp, offs, &bank, nullptr);
  fromreset(fcp, bank, 0, 0);
  const unsigned sector_word = addr & ~(fcp->secsize / 2 - 1);
  fromcmd_amdoffs(fcp, bank, 0, 0, 0x90, 0, (fcp->flags & kFromEight8KBoot) != 0 ? sector_word : 0);

  from_pt man_at = fromword(fcp, bank, 0);
  from_pt dev_at = fromword(fcp, bank, 1);
  from_pt xid_at = fromword(fcp, bank, 3);
  fromgroup_t man = mmio_read32(man_at);
  fromgroup_t dev = mmio_read32(dev_at);
  const fromgroup_t xid = mmio_read32(xid_at);
  if (manp != nullptr) {
    DBG("flash probe offs=%x: manuf@%x=%x devid@%x=%x xid@%x=%x\n", offs, fromlow32(man_at), man,
        fromlow32(dev_at), dev, fromlow32(xid_at), xid);
  }

  int prot = 0;
  if ((fcp->flags & kFromProtAutoselect) != 0) {
    prot = (mmio_read32(fromword(fcp, bank, sector_word | 2)) & 0x00010001) != 0;
  } else if ((fcp->flags & kFromProtStatusRegs) != 0) {
    prot = StatusRegisterProtection(fcp, bank, addr);
  }
  fromreset(fcp, bank, 0, 0);

  // The ids count only when both devices agree and were really in
  // autoselect mode: array data reads the same after the reset.
  const auto halves_differ = [](fromgroup_t x) { return (x & 0xFFFF) != x >> 16; };
  if (halves_differ(man) || halves_differ(dev) ||
      (man == mmio_read32(man_at) && dev == mmio_read32(dev_at))) {
    man = 0;
    dev = 0;
  }
  if (manp != nullptr) *manp = static_cast<unsigned char>(man);
  if (devp != nullptr) *devp = static_cast<unsigned char>(dev);
  if (xidp != nullptr) *xidp = static_cast<unsigned char>(xid);
  return prot;
}

int _flashrom_probe(fromcookie* fcp, unsigned offs) {
  if (fcp->devsize == 0) {
    fcp->devsize = kProbeDevsize;
    fcp->devsize_log2 = kProbeDevsizeLog2;
  }
  fcp->cmd1_offs = kUnlock1;
  fcp->cmd2_offs = kUnlock2;
  fcp->flags = kFromProbeFlags;
  unsigned char man = 0;
  unsigned char dev = 0;
  unsigned char xid = 0;
  fromautoselect(fcp, offs, &man, &dev, &xid);

  // The AMD rows also stand for Fujitsu parts of the same device id.
  const fromdevinfo* row = devinfo;
  for (; row->name != nullptr; ++row) {
    const bool maker = row->man == man || (row->man == 0x01 && man == 0x04);
    const bool extra = (row->flags & kFromExtraId) == 0 || row->xid == xid;
    if (row->dev == dev && maker && extra) break;
  }
  if (row->name == nullptr) return -1;
  const frommaninfo* mf = manuf;
  while (mf->name != nullptr && mf->id != man) ++mf;

  fcp->dv = row;
  fcp->mf = mf;
  fcp->flags = row->flags;
  fcp->secsize = row->secsize;
  fcp->devsize = row->dsize;
  fcp->mapbase = fromlow32(fcp->rbase);
  fcp->virtoffs = 0;
  fcp->common.dev = &fromdev;
  for (uint8_t n = 16; n < 32; ++n) {
    if ((uint32_t{1} << n) == fcp->devsize) {
      fcp->devsize_log2 = n;
      break;
    }
  }
  return 0;
}

flashcookie_t _sbd_fromopen(uintptr_t devaddr) {
  if (MsgBuffer != nullptr) MsgBuffer[0] = '\0';
  if (devaddr == 0) return nullptr;
  fromcookie& cookie = flash_cookie;
  auto* window = reinterpret_cast<volatile uint8_t*>(devaddr);
  if (cookie.size != 0 && cookie.pbase != window) {
    // Another window (another card, or this card mapped afresh): what the
    // cookie knows belongs to the old one, whose mapping may be gone, so
    // the flash here is identified afresh.
    fromforget(&cookie);
    cookie.size = 0;
    cookie.devsize = 0;
  }
  if (cookie.size == 0) {
    cookie.pbase = window;
    cookie.rbase = window;
    cookie.nbanks = 1;
    if (_flashrom_probe(&cookie, 0) == -1) return nullptr;
    cookie.size = 2 * cookie.devsize;
    cookie.mapbase = fromlow32(window);
  } else {
    // A word that a short write left in the cache reaches the flash now at
    // the latest.
    fromprogramtiny(&cookie, 0, nullptr, 0, 0);
  }
  cookie.common.board = &fromboard;
  return &cookie.common;
}

fromcookie_t fromopened(flashcookie_t cp) {
  auto* fcp = reinterpret_cast<fromcookie_t>(cp);
  return fcp != nullptr && fcp->size != 0 ? fcp : nullptr;
}

int frominfo(flashcookie_t cp, unsigned offs, flashinfo* info) {
  fromcookie_t fcp = fromopened(cp);
  if (fcp == nullptr || info == nullptr) return -1;
  std::snprintf(info->name, sizeof info->name, "%s%s",
                fcp->mf->name != nullptr ? fcp->mf->name : "??? ", fcp->dv->name);
  info->base = fromlow32(fcp->pbase);
  info->mapbase = fcp->mapbase;
  info->unit = 4;
  info->size = fcp->size;
  info->maxssize = 2 * fcp->secsize;
  info->sprot = sectorinfo(fcp, offs, &info->soffs, &info->ssize);
  return 0;
}

int fromreadbytes(const flashcookie_t cp, unsigned offs, void* buf, unsigned nb, unsigned flags) {
  fromcookie_t fcp = fromopened(cp);
  if (fcp == nullptr || offs > fcp->size || nb > fcp->size - offs) return -1;
  if (nb != 0 && buf == nullptr) return -1;
  // Whole bus words: the flash is a multiple of them, so none reaches past it.
  const volatile uint8_t* flash = fcp->rbase + fcp->virtoffs;
  auto* out = static_cast<uint8_t*>(buf);
  while (nb > 0) {
    const unsigned skip = offs & 3;
    const unsigned take = std::min(4 - skip, nb);
    const uint32_t word = mmio_read32(flash + (offs - skip));
    std::memcpy(out, reinterpret_cast<const uint8_t*>(&word) + skip, take);
    out += take;
    offs += take;
    nb -= take;
  }
  return 0;
}

int fromgetparts(flashcookie_t cp, flashparts* parts) {
  fromcookie_t fcp = fromopened(cp);
  if (fcp == nullptr || parts == nullptr) return -1;
  flashpart* part = *parts;
  std::fill(part, part + 8, flashpart{});
  part[0] = {0, 0, fcp->size};
  part[1] = {1, 0, 0x68000};
  part[2] = {2, 0x68000, 0x18000};
  if (fcp->size > 8 * 1024 * 1024) part[4] = {0xFF, 0x80000, fcp->size - 0x80000};
  return 0;
}

int fromsetparts(flashcookie_t cp, flashparts* parts) { return -1; }

void DBG(const char* format, ...) {
  // The trace budget of the process: the trace stops for good once it has
  // fallen below 1000, so a process traces at most 9255 characters.
  static uint32_t size = 10000;
  if (size < 1000) return;
  char text[256];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  _perror(text);
  size -= static_cast<uint32_t>(std::strlen(text));
}

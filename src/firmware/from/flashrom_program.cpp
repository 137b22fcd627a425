// Erasing and programming the card's flash: the sector geometry with its
// boot sectors, the protection map, the completion polls of both command
// sets, the erases, and programming of any byte range. A range is planned
// whole before anything is written: bytes that do not fill a bus word are
// merged with the flash's content, a sector that needs a bit set back to 1
// is erased first with its untouched bytes saved and written back, and
// only words that differ are written.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <new>

#include "firmware/from/flashrom.h"
#include "platform/mmio.h"

uint32_t frompoll_limit_ms = 300000;

namespace {

constexpr uint32_t K = 1024;

// Device bytes of the listed boot sectors; the part of the boot area that
// a list does not cover forms one more sector.
constexpr uint32_t bootsecs_std[] = {16 * K, 8 * K, 8 * K, 0};
constexpr uint32_t bootsecs_dl[] = {8 * K, 8 * K, 8 * K, 8 * K, 8 * K, 8 * K, 8 * K, 0};
constexpr uint32_t kListedStd = 3;
constexpr uint32_t kListedDl = 7;

constexpr unsigned kEraseNeeded = 3;

// The one-word write cache.
fromcookie_t tinyCookie = nullptr;
uint32_t tinyOffset = 0;
uint8_t tinyBuffer[4];
uint32_t tinyFlags = 0;

const uint32_t* BootList(fromcookie_t fcp) {
  return (fcp->flags & kFromEight8KBoot) != 0 ? bootsecs_dl : bootsecs_std;
}

uint32_t BootListed(fromcookie_t fcp) {
  return (fcp->flags & kFromEight8KBoot) != 0 ? kListedDl : kListedStd;
}

uint32_t SectorCount(fromcookie_t fcp) {
  return fcp->devsize / fcp->secsize + (fcp->dv->boot != FBNONE ? BootListed(fcp) : 0);
}

// The flash word at a flash offset, in array mode.
fromgroup_t ReadArray(fromcookie_t fcp, uint32_t offs) {
  return mmio_read32(fcp->rbase + fcp->virtoffs + offs);
}

fromgroup_t Word(const void* mem, uint32_t index) {
  fromgroup_t word = 0;
  std::memcpy(&word, static_cast<const uint8_t*>(mem) + 4 * size_t{index}, sizeof word);
  return word;
}

// One erase or programming call: the outermost call of the driver starts
// the cookie's record of time-outs and ends it when it returns; every call
// and poll made inside shares it.
class Operation {
 public:
  explicit Operation(fromcookie_t fcp) : owner_(fcp->call_timed_out ? nullptr : fcp) {
    if (owner_ != nullptr) owner_->call_timed_out = false;
  }
  ~Operation() {
    if (owner_ != nullptr) owner_->call_timed_out.reset();
  }
  Operation(const Operation&) = delete;
  Operation& operator=(const Operation&) = delete;

 private:
  fromcookie_t owner_;  // the cookie whose record this operation started, or null
};

// The host's bound on one poll, looked at every so many reads; after a
// time-out earlier in the same call, at the poll's first read.
class PollDeadline {
 public:
  explicit PollDeadline(fromcookie_t fcp)
      : operation_(fcp),
        fcp_(fcp),
        deadline_(std::chrono::steady_clock::now() + std::chrono::milliseconds(frompoll_limit_ms)) {}
  bool passed() {
    bool& timed_out = *fcp_->call_timed_out;
    if (timed_out) return true;
    if (++reads_ % 256 != 0) return false;
    timed_out = std::chrono::steady_clock::now() >= deadline_;
    return timed_out;
  }

 private:
  Operation operation_;  // first: it starts the record that passed() reads
  fromcookie_t fcp_;
  std::chrono::steady_clock::time_point deadline_;
  unsigned reads_ = 0;
};

int Poll(fromcookie_t fcp, from_pt fp, fromgroup_t expect) {
  if ((fcp->flags & kFromIntel) != 0) return frompoll_ibcs(fcp, fp, expect, 0);
  if ((fcp->flags & kFromAmd) != 0) return frompoll_amd(fcp, fp, expect, 0);
  return -1;
}

// Erases the sector whose first bus word is fp and waits for it.
int EraseAt(fromcookie_t fcp, from_pt fp) {
  if ((fcp->flags & kFromIntel) != 0) {
    mmio_write32(fp, fromgroup(0x20));
    mmio_write32(fp, fromgroup(0xD0));
  } else if ((fcp->flags & kFromAmd) != 0) {
    fromcmd_amdoffs(fcp, 0, 0, 0, 0x80, 1, 0);
    mmio_write32(fp, fromgroup(0x30));
  }
  return Poll(fcp, fp, 0xFFFFFFFF);
}

int ProgramAt(fromcookie_t fcp, from_pt fp, fromgroup_t value) {
  if ((fcp->flags & kFromIntel) != 0) {
    mmio_write32(fp, fromgroup(0x40));
    mmio_write32(fp, value);
  } else if ((fcp->flags & kFromAmd) != 0) {
    fromcmd_amdoffs(fcp, 0, 0, 0, 0xA0, 0, 0);
    mmio_write32(fp, value);
  }
  return Poll(fcp, fp, value);
}

from_pt BusWord(fromcookie_t fcp, uint32_t offs) {
  unsigned bank = 0;
  const unsigned addr = foffs2addr(fcp, offs, &bank, nullptr);
  return fromword(fcp, bank, addr);
}

// A programming plan: its pieces and the merge buffers they own.
class Plan {
 public:
  explicit Plan(uint32_t capacity)
      : pieces_(new (std::nothrow) fromvec[capacity]), capacity_(capacity) {}
  ~Plan() {
    for (uint32_t i = 0; i < count_; ++i) {
      if (pieces_[i].scratch != 0) delete[] static_cast<const uint8_t*>(pieces_[i].mem);
    }
  }
  Plan(const Plan&) = delete;
  Plan& operator=(const Plan&) = delete;

  bool ready() const { return pieces_ != nullptr; }
  bool full() const { return count_ == capacity_; }
  void add(const fromvec& piece) { pieces_[count_++] = piece; }
  fromvec* begin() { return pieces_.get(); }
  fromvec* end() { return pieces_.get() + count_; }

 private:
  std::unique_ptr<fromvec[]> pieces_;
  uint32_t capacity_;
  uint32_t count_ = 0;
};

}  // namespace

int findsector(fromcookie_t fcp, unsigned offs, unsigned* soffsp, unsigned* ssizep) {
  unsigned bank = 0;
  const unsigned word = foffs2addr(fcp, offs, &bank, nullptr);
  unsigned start = 0;
  unsigned size = 0;
  int number = -1;
  if (bank == 0) {
    const uint32_t a = 4 * word;
    const uint32_t B = 2 * fcp->devsize;
    const uint32_t S = 2 * fcp->secsize;
    const uint32_t* L = BootList(fcp);
    const frombootsects boot = fcp->dv->boot;
    if (boot == FBTOP && a >= B - S) {
      // The last bus sector, divided from the top down.
      start = B;
      number = static_cast<int>(SectorCount(fcp));
      for (; *L != 0 && size == 0; ++L) {
        start -= 2 * *L;
        --number;
        if (a >= start) size = 2 * *L;
      }
      if (size == 0) {
        size = start - (B - S);
        start = B - S;
        --number;
      }
    } else if (boot == FBBOT && a < S) {
      // The first bus sector, divided from the bottom up.
      number = 0;
      for (; *L != 0 && size == 0; ++L) {
        if (a < start + 2 * *L) {
          size = 2 * *L;
        } else {
          start += 2 * *L;
          ++number;
        }
      }
      if (size == 0) size = S - start;
    } else {
      start = a - a % S;
      size = S;
      number = static_cast<int>(start / S);
      if (boot == FBBOT) number += static_cast<int>(BootListed(fcp));
    }
  }
  if (soffsp != nullptr) *soffsp = start;
  if (ssizep != nullptr) *ssizep = size;
  return number;
}

int sectorinfo(fromcookie_t fcp, unsigned offs, unsigned* soffsp, unsigned* ssizep) {
  const int number = findsector(fcp, offs, soffsp, ssizep);
  if (number < 0) return 1;
  const uint32_t count = SectorCount(fcp);
  if (fcp->protect == nullptr) {
    char* map = new (std::nothrow) char[count];
    if (map == nullptr) return 1;
    // A sector the walk does not reach counts as protected.
    std::memset(map, 1, count);
    unsigned size = 0;
    for (uint32_t i = 0, s = 0; i < count && s < fcp->size; ++i, s += size) {
      map[i] = static_cast<char>(fromautoselect(fcp, s, nullptr, nullptr, nullptr));
      findsector(fcp, s, nullptr, &size);
      if (size == 0) break;
    }
    fcp->protect = map;
  }
  if (static_cast<uint32_t>(number) >= count) return 1;
  return static_cast<signed char>(fcp->protect[number]);
}

void fromforget(fromcookie_t fcp) {
  delete[] fcp->protect;
  fcp->protect = nullptr;
  if (tinyCookie == fcp) tinyCookie = nullptr;
}

int frompoll_amd(fromcookie_t fcp, from_pt fp, fromgroup_t expect, unsigned flags) {
  constexpr fromgroup_t kDq7[2] = {0x80, 0x800000};
  constexpr fromgroup_t kDq5[2] = {0x20, 0x200000};
  bool pending[2] = {true, true};
  bool showed_dq5[2] = {false, false};
  int status = 0;
  fromgroup_t value = 0;
  PollDeadline deadline(fcp);
  while (pending[0] || pending[1]) {
    value = mmio_read32(fp);
    // A part that neither completes nor reports DQ5 counts as timed out
    // once the host's bound has passed.
    const bool late = deadline.passed();
    for (int half = 0; half < 2; ++half) {
      if (!pending[half]) continue;
      if (((value ^ expect) & kDq7[half]) == 0) {
        pending[half] = false;
      } else if (showed_dq5[half] || late) {
        DBG("TIMEOUT @%x (want %x poll %x)\n", fromlow32(fp), expect, value);
        status = -5;
        pending[half] = false;
      } else if ((value & kDq5[half]) != 0) {
        showed_dq5[half] = true;
      }
    }
  }
  if (status == -5) {
    mmio_write32(fp, fromgroup(0xF0));
  } else if ((value = mmio_read32(fp)) != expect) {
    DBG("POLL ERROR @%x (want %x got %x)\n", fromlow32(fp), expect, value);
    status = -5;
  }
  return status;
}

int frompoll_ibcs(fromcookie_t fcp, from_pt fp, fromgroup_t expect, unsigned flags) {
  constexpr fromgroup_t kReady = 0x00800080;
  constexpr fromgroup_t kErrors = 0x00380038;  // bits 3 to 5: Vpp, program, erase
  fromgroup_t status = 0;
  PollDeadline deadline(fcp);
  while (((status = mmio_read32(fp)) & kReady) != kReady) {
    if (deadline.passed()) {
      DBG("TIMEOUT @%x (want %x poll %x)\n", fromlow32(fp), expect, status);
      mmio_write32(fp, fromgroup(0xFF));
      return -5;
    }
  }
  mmio_write32(fp, fromgroup(0xFF));
  if ((status & kErrors) != 0) {
    mmio_write32(fp, fromgroup(0x50));
    DBG("PROG ERR @%x (want %x poll %x got %x)\n", fromlow32(fp), expect, status, mmio_read32(fp));
    return -5;
  }
  if (const fromgroup_t got = mmio_read32(fp); got != expect) {
    DBG("POLL ERROR @%x (want %x got %x)\n", fromlow32(fp), expect, got);
    return -5;
  }
  return 0;
}

int fromerasedevice(flashcookie_t cp) {
  fromcookie_t fcp = fromopened(cp);
  if (fcp == nullptr || (fcp->flags & kFromAmd) == 0) return -1;
  const Operation operation(fcp);
  fromcmd_amdoffs(fcp, 0, 0, 0, 0x80, 0, 0);
  fromcmd_amdoffs(fcp, 0, 0, 0, 0x10, 0, 0);
  return frompoll_amd(fcp, fromword(fcp, 0, 0), 0xFFFFFFFF, 0);
}

int fromerasesector(flashcookie_t cp, unsigned offset) {
  fromcookie_t fcp = fromopened(cp);
  if (fcp == nullptr) return -1;
  unsigned start = 0;
  if (sectorinfo(fcp, offset, &start, nullptr) != 0) return -2;
  const Operation operation(fcp);
  return EraseAt(fcp, BusWord(fcp, start));
}

unsigned fromerasemask(fromcookie_t fcp, fromvec* v, int flags) {
  for (uint32_t i = 0; i < v->nb / 4; ++i) {
    if ((Word(v->mem, i) & ~ReadArray(fcp, v->offs + 4 * i)) != 0) return kEraseNeeded;
  }
  return 0;
}

int fromprogramaligned(fromcookie_t fcp, unsigned offs, const void* buf, unsigned nbytes, int flags) {
  if (nbytes == 0) return 0;
  const Operation operation(fcp);

  // Each piece lies in a sector of its own.
  Plan plan(SectorCount(fcp));
  if (!plan.ready()) return -4;
  int result = 0;
  uint32_t o = offs;
  const auto* mem = static_cast<const uint8_t*>(buf);
  for (uint32_t left = nbytes; left > 0 && result == 0;) {
    unsigned start = 0;
    unsigned size = 0;
    if (sectorinfo(fcp, o, &start, &size) != 0 || plan.full()) {
      result = -2;
      break;
    }
    const uint32_t n = std::min(size - (o - start), left);
    fromvec piece{o, mem, n, 0, 0};
    piece.erase = fromerasemask(fcp, &piece, flags);
    if (n != size && piece.erase != 0) {
      if ((flags & kFromMerge) == 0) {
        result = -3;
        break;
      }
      auto* merged = new (std::nothrow) uint8_t[size];
      if (merged == nullptr) {
        result = -4;
        break;
      }
      DBG("merging 0x%x-0x%x into sector at 0x%x-0x%x\n", o, o + n, start, start + size);
      fromreadbytes(&fcp->common, start, merged, size, 0);
      std::memcpy(merged + (o - start), mem, n);
      piece = fromvec{start, merged, size, 0, 1};
      piece.erase = fromerasemask(fcp, &piece, flags);
    }
    plan.add(piece);
    o += n;
    mem += n;
    left -= n;
  }
  if (result != 0) return result;

  // A failure does not stop the programming: every piece and word is
  // tried, and the last failure is the result.
  int status = 0;
  for (const fromvec& piece : plan) {
    unsigned bank = 0;
    const unsigned addr = foffs2addr(fcp, piece.offs, &bank, nullptr);
    DBG("program %06x-%06x (bank %d addr 0x%x emsk 0x%x) ...", piece.offs, piece.offs + piece.nb - 1,
        bank, addr, piece.erase);
    if ((piece.erase & 1) != 0) {
      DBG("erase sector [col %d-%d] at %06x ...\n", 0, 1, piece.offs);
      if (int r = EraseAt(fcp, fromword(fcp, bank, addr)); r != 0) status = r;
    }
    for (uint32_t i = 0; i < piece.nb / 4; ++i) {
      const fromgroup_t value = Word(piece.mem, i);
      if (ReadArray(fcp, piece.offs + 4 * i) == value) continue;
      if (int r = ProgramAt(fcp, fromword(fcp, bank, addr + i), value); r != 0) status = r;
    }
    DBG("done (%d)\n", status);
  }
  return status;
}

int fromprogramtiny(fromcookie_t fcp, unsigned offs, const char* mem, unsigned nb, int flags) {
  int status = 0;
  const auto flush = [&] {
    DBG("flush tiny cache to 0x%x\n", tinyOffset);
    fromcookie_t owner = tinyCookie;
    tinyCookie = nullptr;
    status = fromprogramaligned(owner, tinyOffset, tinyBuffer, 4, static_cast<int>(tinyFlags));
  };
  // Without data: only the pending word goes out, wherever it lies.
  if (mem == nullptr) {
    if (tinyCookie != nullptr) flush();
    return status;
  }
  while (nb > 0 && status == 0) {
    const uint32_t w = offs & ~3u;
    const unsigned k = std::min(nb, 4 - (offs & 3));
    if (tinyCookie != nullptr && (tinyCookie != fcp || tinyOffset != w)) flush();
    if (tinyCookie == nullptr && status == 0) {
      DBG("fill tiny cache from 0x%x\n", w);
      status = fromreadbytes(&fcp->common, w, tinyBuffer, 4, 0);
      if (status == 0) {
        tinyCookie = fcp;
        tinyOffset = w;
        tinyFlags = static_cast<uint32_t>(flags) & ~1u;
      }
    }
    if (status == 0) {
      DBG("write %d bytes to tiny cache offs 0x%x\n", k, offs & 3);
      std::memcpy(tinyBuffer + (offs & 3), mem, k);
    }
    offs += k;
    mem += k;
    nb -= k;
  }
  return status;
}

int fromprogrambytes(flashcookie_t cp, unsigned offs, const void* mem, unsigned nb, int flags) {
  fromcookie_t fcp = fromopened(cp);
  // The range must lie in the flash; the test cannot wrap round.
  if (fcp == nullptr || offs > fcp->size || nb > fcp->size - offs) return -1;
  const Operation operation(fcp);
  const auto* bytes = static_cast<const char*>(mem);
  if (bytes == nullptr || nb < 4) return fromprogramtiny(fcp, offs, bytes, nb, flags);

  // The pending word first: the head or tail below may be that very word.
  fromprogramtiny(fcp, offs, nullptr, 0, flags);
  int result = 0;
  const int word_flags = flags & ~1;
  const auto put_word = [&](uint32_t w, unsigned at, const char* from, unsigned k) {
    uint8_t word[4];
    if ((result = fromreadbytes(cp, w, word, 4, 0)) != 0) return;
    std::memcpy(word + at, from, k);
    result = fromprogramaligned(fcp, w, word, 4, word_flags);
  };
  if ((offs & 3) != 0) {
    const uint32_t w = offs & ~3u;
    const unsigned k = std::min(4 - (offs & 3), nb);
    DBG("put %d bytes at end of line @ 0x%x\n", k, w);
    put_word(w, offs & 3, bytes, k);
    offs += k;
    nb -= k;
    bytes += k;
  }
  if ((nb & 3) != 0 && result == 0) {
    const unsigned k = nb & 3;
    const uint32_t w = offs + nb - k;
    DBG("put %d bytes to start of line @ 0x%x\n", k, w);
    put_word(w, 0, bytes + nb - k, k);
    nb -= k;
  }
  if (nb != 0 && result == 0) {
    DBG("program %d aligned bytes to @ 0x%x\n", nb, offs);
    result = fromprogramaligned(fcp, offs, bytes, nb, flags);
  }
  return result;
}

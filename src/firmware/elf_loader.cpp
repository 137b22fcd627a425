// The ELF loader: checks an image's header, refuses an image whose
// segments would overwrite one another, can refuse an image that lacks the
// platform symbol, and places its loadable segments in card RAM or in
// the card's flash (or compares RAM or flash with them), copying the symbol
// and string tables to the top of card RAM. A running account goes to the
// message buffer.
//
// Addresses are MIPS unmapped-segment addresses; the physical address is
// their low 29 bits, and the host reaches card RAM at physical p as
// pDest + p. The processor starts from physical 0x1FC00000, the PROM: when
// flashing, segments linked elsewhere are packed into the PROM area, which
// lies in the flash at 0x1FC00000 modulo the flash size. Ends of ranges are
// reckoned in 64 bits, so that no sum of an address and a size read from
// the image wraps round past a check.
#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <vector>

#include "firmware/boot.h"
#include "firmware/from/flashdev.h"

namespace varix::firmware {

const Loader loaders[] = {load_elf, nullptr};

namespace {

constexpr uint32_t kMappableEnd = 0xC0000000;
constexpr uint32_t kUnmappedStart = 0x80000000;
constexpr uint64_t kPromSpaceStart = 0x1F000000;
constexpr uint64_t kPhysicalEnd = 0x20000000;
constexpr uint64_t kRamDataEnd = 0x10000000;  // RAM data of a PROM image lies below
constexpr uint32_t kPromStart = 0x1FC00000;
constexpr uint32_t kPackAlignment = 16;
constexpr int kMaxVerifyErrors = 100;
// Lets the flash driver merge a partial sector with the rest of it.
constexpr int kProgramMerge = 4;

// Reads `size` bytes at file offset `offset`; the number of bytes read.
size_t ReadAt(uint64_t offset, void* to, size_t size) {
  if (std::fseek(loader.image, static_cast<long>(offset), SEEK_SET) != 0) return 0;
  return std::fread(to, 1, size, loader.image);
}

bool ReadWholeAt(uint64_t offset, void* to, size_t size) { return ReadAt(offset, to, size) == size; }

// Why the header is not that of a 32-bit little-endian MIPS image, or null.
const char* HeaderFault(const Elf32_Ehdr& eh) {
  if (eh.e_ident[elf::kClass] != elf::kClass32) return "not 32-bit";
  if (eh.e_ident[elf::kData] != elf::kLittleEndian) return "incorrect endianess";
  if (eh.e_ident[elf::kVersion] != elf::kCurrentVersion) return "version not current";
  if (eh.e_machine != elf::kMachineMips && eh.e_machine != elf::kMachineMipsRs3Le)
    return "incorrect machine type";
  return nullptr;
}

// Whether [offset, offset + size) lies inside the card RAM window.
bool InRam(uint64_t offset, uint64_t size) { return offset + size <= loader.ramsize; }

// The flash offset of `size` bytes at physical `place` in the PROM area, or
// none when they do not lie in the flash. The flash is the block of its
// size that holds the PROM start; a place past its end is refused rather
// than wrapped round onto the start of the flash, where it would overwrite
// what the load has already programmed there.
std::optional<uint32_t> FlashOffset(uint32_t place, uint32_t size) {
  const uint64_t mask = uint64_t{loader.flashsize} - 1;
  const uint64_t start = kPromStart & ~mask;
  if (place < start || place - start + uint64_t{size} > loader.flashsize) return std::nullopt;
  return static_cast<uint32_t>(place - start);
}

// Compares the image's bytes with the card's, one line a mismatch, until
// more than 100 mismatches have been found in this load.
int Compare(uint32_t offset, const uint8_t* image, const uint8_t* card, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i) {
    if (image[i] != card[i]) {
      ++loader.VerifyErrors;
      fprintf_(stdout, "\n[Offset, Index, expected, found] 0X%08X, %i, 0X%02X, 0X%02X\n", offset,
               static_cast<int>(i), image[i], card[i]);
    }
    if (loader.VerifyErrors > kMaxVerifyErrors) break;
  }
  if (loader.VerifyErrors != 0) return -2;
  _perror("ok.\n");
  return 0;
}

void ListSeparator() {
  if (loader.bootseg > 0) _perror(" + ");
  ++loader.bootseg;
}

// Whether the string at `text` (with `room` bytes up to the end of its
// table) is `name`, terminated inside the table.
bool NameIs(const char* text, size_t room, const char* name) {
  const size_t length = std::strlen(name);
  return length < room && std::memcmp(text, name, length) == 0 && text[length] == '\0';
}

// The place of a segment in the flash, as a physical address: a segment
// linked outside the PROM area is packed behind the last one placed, keeping
// the gap of the address space when it follows that one there with the
// same writability, else on the next 16-byte boundary; the first one placed
// goes to the PROM start.
uint32_t PackedOffset(const Elf32_Phdr& ph, uint32_t req, uint32_t offset) {
  if (offset >= kPromStart && offset < loader.promlimit) return offset;
  if (loader.offs_top == 0) return kPromStart;
  const uint32_t mask = ph.p_align != 0 ? ph.p_align - 1 : 0;
  const bool follows = req == ((loader.req_top + mask) & ~mask) &&
                       (ph.p_flags & elf::kWritable) == (loader.last_flags & elf::kWritable);
  if (follows) return loader.offs_top + (req - loader.req_top);
  return (loader.offs_top + kPackAlignment - 1) & ~(kPackAlignment - 1);
}

// The physical place of a segment's bytes (in the PROM area when flashing),
// advancing the packing state past it.
uint32_t Place(const Elf32_Phdr& ph, bool flashing) {
  const uint32_t req = ph.p_paddr != 0 ? ph.p_paddr : ph.p_vaddr;
  uint32_t place = req & kPhysicalMask;
  if (flashing) place = PackedOffset(ph, req, place);
  loader.req_top = req + ph.p_memsz;
  loader.offs_top = place + ph.p_memsz;
  loader.last_flags = ph.p_flags;
  return place;
}

// The segments in the order the load hands them to convertSegment: when
// flashing, the read-only ones first (those without file bytes too, which
// advance the packing), so that they take the first places in the flash;
// then, in table order, every other one with bytes in the file.
std::vector<const Elf32_Phdr*> LoadOrder(const Elf32_Phdr* ph, int count, int flags) {
  const auto loadable = [](const Elf32_Phdr& p) { return p.p_type == elf::kLoadable; };
  const auto read_only = [](const Elf32_Phdr& p) { return (p.p_flags & elf::kWritable) == 0; };
  const bool flashing = (flags & kFlagFlash) != 0;
  std::vector<const Elf32_Phdr*> order;
  if (flashing) {
    for (int i = 0; i < count; ++i)
      if (loadable(ph[i]) && read_only(ph[i])) order.push_back(&ph[i]);
  }
  for (int i = 0; i < count; ++i)
    if (loadable(ph[i]) && ph[i].p_filesz != 0 && !(flashing && read_only(ph[i])))
      order.push_back(&ph[i]);
  return order;
}

// Whether two segments would place file bytes on the same target bytes (in
// RAM, or in the flash after packing), with a message naming the first such
// pair. Only the file bytes are placed, so only they can overwrite one
// another. The packing is played through here and starts afresh for the
// load, so that nothing is written for an image that would not land whole.
bool Overlapping(const std::vector<const Elf32_Phdr*>& order, int flags) {
  const bool flashing = (flags & kFlagFlash) != 0;
  struct Target {
    const Elf32_Phdr* ph;
    uint64_t start, end;
  };
  std::vector<Target> targets;
  const LoaderState unpacked = loader;
  for (const Elf32_Phdr* ph : order) {
    const uint64_t start = Place(*ph, flashing);
    if (ph->p_filesz != 0) targets.push_back({ph, start, start + ph->p_filesz});
  }
  loader = unpacked;

  for (auto later = targets.begin(); later != targets.end(); ++later) {
    const auto earlier = std::find_if(targets.begin(), later, [&](const Target& t) {
      return overlap(t.start, t.end, later->start, later->end);
    });
    if (earlier == later) continue;
    fprintf_(stdout, "\nsegments 0x%x/%d and 0x%x/%d overlap in the %s", earlier->ph->p_paddr,
             static_cast<int>(earlier->ph->p_filesz), later->ph->p_paddr,
             static_cast<int>(later->ph->p_filesz), flashing ? "flash" : "RAM");
    return true;
  }
  return false;
}

// Flash verification of a segment: the flash's bytes are read through the
// driver, which reads nothing beyond the flash.
int VerifyFlash(uint32_t offset, const uint8_t* image, uint32_t n) {
  _perror("Result of flash verify: ");
  const std::unique_ptr<uint8_t[]> flash(new (std::nothrow) uint8_t[n]);
  if (flash == nullptr) {
    _perror("\nMemory alloc. error in netreadflash()");
    return -1;
  }
  if (FlashCookie->dev->devreadbytes(FlashCookie, offset, flash.get(), n, 0) != 0) {
    _perror("\nattempt to load outside of memory ");
    return -1;
  }
  return Compare(offset, image, flash.get(), n);
}

// Maps a segment's result to the load's.
int32_t SegmentFailure(int result) { return result == -2 ? kVerifyDifferences : kInvalidImage; }

}  // namespace

int32_t load_elf(char* buf, int* n, int flags, const char* CheckSymbol) {
  constexpr int kHeaderSize = sizeof(Elf32_Ehdr);
  const int have = std::clamp(*n, 0, kHeaderSize);
  if (have < kHeaderSize) {
    const auto missing = static_cast<size_t>(kHeaderSize - have);
    if (std::fread(buf + have, 1, missing, loader.image) != missing) return kNotElf;
  }
  *n = kHeaderSize;
  Elf32_Ehdr eh;
  std::memcpy(&eh, buf, sizeof eh);
  if (std::memcmp(eh.e_ident, elf::kMagic, sizeof elf::kMagic) != 0) return kNotElf;
  _perror("(elf)\n");

  if (const char* fault = HeaderFault(eh)) {
    fprintf_(stdout, "\nInvalid ELF: %s", fault);
    return kInvalidImage;
  }
  if (eh.e_phoff == 0 || eh.e_phnum == 0 || eh.e_phentsize != sizeof(Elf32_Phdr)) {
    _perror("\nmissing program header (not executable)");
    return kInvalidImage;
  }
  const std::unique_ptr<Elf32_Phdr[]> ph(new (std::nothrow) Elf32_Phdr[eh.e_phnum]);
  if (ph == nullptr) {
    _perror("\nnot enough memory to read program headers");
    return kInvalidImage;
  }
  if (!ReadWholeAt(eh.e_phoff, ph.get(), size_t{eh.e_phnum} * sizeof(Elf32_Phdr))) {
    _perror("program header");
    return kInvalidImage;
  }

  // An image whose segments would overwrite one another is refused before
  // anything reaches the card, the platform check's tables included.
  const bool segments = (flags & kFlagSymbolsOnly) == 0;
  const std::vector<const Elf32_Phdr*> order =
      segments ? LoadOrder(ph.get(), eh.e_phnum, flags) : std::vector<const Elf32_Phdr*>{};
  if (Overlapping(order, flags)) return kInvalidImage;

  // The section headers are read once, where the file allows it before the
  // segments, so that it is read front to back.
  std::optional<std::vector<Elf32_Shdr>> sections;
  bool sections_tried = false;
  const auto read_sections = [&] {
    if (!sections_tried) sections = elfgetshdr(eh);
    sections_tried = true;
  };
  if ((flags & kFlagNoSymbols) == 0 && eh.e_shoff < ph[0].p_offset) read_sections();

  // Without readable section headers the check cannot take place (their
  // message says why) and the load goes on.
  if (CheckSymbol != nullptr) {
    read_sections();
    if (sections && elfreadsyms(eh, *sections, CheckSymbol) == 0) return kNoPlatformSymbol;
  }

  if (segments) {
    for (const Elf32_Phdr* segment : order) {
      if (const int result = convertSegment(*segment, flags)) return SegmentFailure(result);
    }
    // The driver may hold the last few bytes in its one-word cache: write
    // them out, so that the image is whole in the flash when the load ends.
    // They are the last segment's, which fails when they cannot be written.
    if ((flags & kFlagFlash) && (flags & kFlagVerify) == 0 &&
        FlashCookie->dev->devprogrambytes(FlashCookie, 0, nullptr, 0, kProgramMerge) < 0)
      return kInvalidImage;
  }

  if ((flags & kFlagNoSymbols) == 0) {
    read_sections();
    if (sections) elfreadsyms(eh, *sections, nullptr);
  }
  return static_cast<int32_t>(eh.e_entry);
}

int convertSegment(const Elf32_Phdr& ph, int flags) {
  const bool flashing = (flags & kFlagFlash) != 0;
  const uint32_t place = Place(ph, flashing);

  // Only the file's bytes are placed; the rest up to p_memsz is left as it is.
  if (ph.p_filesz == 0) return 0;
  const uint32_t n = ph.p_filesz;
  if (dl_checkloadaddr(ph.p_vaddr, n, 1, flags) == 0) return -1;
  // The check judges p_vaddr, the bytes go to the place: that must lie in
  // the RAM window, or when flashing in the flash.
  const std::optional<uint32_t> offset =
      flashing ? FlashOffset(place, n) : InRam(place, n) ? std::optional(place) : std::nullopt;
  if (!offset) {
    _perror("\nattempt to load outside of memory ");
    return -1;
  }

  const std::unique_ptr<uint8_t[]> data(new (std::nothrow) uint8_t[n]);
  if (data == nullptr) {
    _perror("\nMemory alloc. error in netreadflash()");
    return -1;
  }
  const size_t got = ReadAt(ph.p_offset, data.get(), n);
  if (got != n) {
    _perror("\nread failed (corrupt object file?)");
    fprintf_(stdout, "\n%i %i %x", static_cast<int>(got), static_cast<int>(n), ph.p_paddr);
    return -1;
  }

  ListSeparator();
  fprintf_(stdout, "0x%x/%d ", ph.p_paddr, static_cast<int>(n));
  fprintf_(stdout, "(%s%s%s)\n", (ph.p_flags & elf::kExecutable) ? "X" : "",
           (ph.p_flags & elf::kWritable) ? "W" : "", (ph.p_flags & elf::kReadable) ? "R" : "");

  if (flashing && (flags & kFlagVerify)) return VerifyFlash(*offset, data.get(), n);
  if (flashing) {
    // The driver's trace says what failed; a segment it did not program
    // whole fails the load.
    const int result =
        FlashCookie->dev->devprogrambytes(FlashCookie, *offset, data.get(), n, kProgramMerge);
    fprintf_(stdout, "Result of flash_programbytes: %i\n", result);
    return result < 0 ? -1 : 0;
  }
  auto* card = reinterpret_cast<uint8_t*>(loader.pDest) + *offset;
  if (flags & kFlagVerify) {
    _perror("\nResult of SDRAM verify: \n");
    return Compare(*offset, data.get(), card, n);
  }
  std::memcpy(card, data.get(), n);
  return 0;
}

int dl_checkloadaddr(uint32_t vaddr, uint32_t size, int verbose, int flags) {
  const auto refuse = [verbose](const char* why) {
    if (verbose) _perror(why);
    return 0;
  };
  const uint64_t vend = uint64_t{vaddr} + size;
  if (vaddr < kUnmappedStart || vend > kMappableEnd)
    return refuse("\nattempt to load into mappable region ");
  const uint64_t start = vaddr & kPhysicalMask;
  const uint64_t end = start + size;
  const bool flashing = (flags & kFlagFlash) != 0;
  if (!flashing && overlap(start, end, kPromSpaceStart, kPhysicalEnd))
    return refuse("\nattempt to load into PROM space ");
  if (flashing && overlap(start, end, 0, kRamDataEnd) && verbose)
    _perror("memo: ram based monitor data ");
  if (!flashing && overlap(start, end, static_cast<uint64_t>(std::max(loader.memorysize, 0)), kPhysicalEnd))
    return refuse("\nattempt to load outside of memory ");
  loader.dl_maxaddr = std::max(loader.dl_maxaddr, static_cast<uint32_t>(vend));
  return 1;
}

std::optional<std::vector<Elf32_Shdr>> elfgetshdr(const Elf32_Ehdr& ep) {
  std::vector<Elf32_Shdr> table;
  try {
    table.resize(ep.e_shnum);
  } catch (const std::bad_alloc&) {
    _perror("\nnot enough memory to read section headers");
    return std::nullopt;
  }
  if (!ReadWholeAt(ep.e_shoff, table.data(), table.size() * sizeof(Elf32_Shdr))) {
    _perror("\nsection headers");
    return std::nullopt;
  }
  return table;
}

int elfreadsyms(const Elf32_Ehdr& eh, const std::vector<Elf32_Shdr>& shtab, const char* CheckSymbol) {
  const size_t count = std::min<size_t>(eh.e_shnum, shtab.size());
  const auto symtab = std::find_if(shtab.begin(), shtab.begin() + static_cast<ptrdiff_t>(count),
                                   [](const Elf32_Shdr& sh) { return sh.sh_type == elf::kSymbolTable; });
  if (symtab == shtab.begin() + static_cast<ptrdiff_t>(count)) return 0;
  // A table that names no string table of the image, or whose entries are
  // too small for a symbol (or of size 0), cannot be scanned: it counts as
  // none.
  if (symtab->sh_link >= count || symtab->sh_entsize < sizeof(Elf32_Sym)) return 0;
  const Elf32_Shdr& strtab = shtab[symtab->sh_link];
  const uint32_t entsize = symtab->sh_entsize;
  const uint32_t entries = symtab->sh_size / entsize;
  if (symtab->sh_info > entries) return 0;
  // The local symbols at the front are passed over.
  const uint32_t nsym = entries - symtab->sh_info;
  const uint64_t symoffs = uint64_t{symtab->sh_offset} + uint64_t{symtab->sh_info} * entsize;
  const uint32_t symsize = nsym * entsize;

  ListSeparator();
  // Read in file order; tables that begin at the same offset are read
  // strings first, each on its own.
  const char* symbols = nullptr;
  const char* strings = nullptr;
  if (symoffs < strtab.sh_offset) {
    symbols = gettable(static_cast<uint32_t>(symoffs), symsize, "symbol");
    if (symbols != nullptr) strings = gettable(strtab.sh_offset, strtab.sh_size, "string");
  } else {
    strings = gettable(strtab.sh_offset, strtab.sh_size, "string");
    if (strings != nullptr && symoffs <= UINT32_MAX)
      symbols = gettable(static_cast<uint32_t>(symoffs), symsize, "symbol");
  }
  if (symbols == nullptr || strings == nullptr) return 0;

  bool found = false;
  for (uint32_t i = 0; i < nsym && !found; ++i) {
    Elf32_Sym sym;
    std::memcpy(&sym, symbols + uint64_t{i} * entsize, sizeof sym);
    if (sym.st_shndx == elf::kUndefined || sym.st_shndx == elf::kCommon) continue;
    const uint8_t type = sym.st_info & 0xF;
    if (type == elf::kSection || type == elf::kFile) continue;
    const bool named = sym.st_name < strtab.sh_size;
    if (((sym.st_info >> 4) == elf::kGlobal || type == elf::kFunction) && !named) {
      _perror("\ncorrupt string pointer (1)");
      return 0;
    }
    if (CheckSymbol == nullptr) continue;
    if (!named) {
      _perror("\ncorrupt string pointer (2)");
      return 0;
    }
    found = NameIs(strings + sym.st_name, strtab.sh_size - sym.st_name, CheckSymbol);
  }
  return CheckSymbol == nullptr || found ? 1 : 0;
}

char* gettable(uint32_t offs, uint32_t size, const char* name) {
  const uint32_t base = (loader.tablebase - size) & ~7u;
  const uint32_t loaded = loader.dl_maxaddr & kPhysicalMask;
  // The table must stay above the loaded segments and, when flashing with a
  // flash bank larger than the RAM, inside the RAM window.
  if (size > loader.tablebase || base < loaded || !InRam(base & kPhysicalMask, size)) {
    fprintf_(stdout, "\nnot enough memory for %s table [0x%x - 0x%x]", name, base, loaded);
    return nullptr;
  }
  loader.tablebase = base;
  char* table = loader.pDest + (base & kPhysicalMask);
  if (!ReadWholeAt(offs, table, size)) {
    fprintf_(stdout, "\ncannot read %s table", name);
    return nullptr;
  }
  return table;
}

}  // namespace varix::firmware

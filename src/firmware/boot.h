// The boot command (PCIBoot, com_boot) and its ELF loader.
//
// The boot command and the loader keep their state for the whole process:
// the entry address of the last load outlives the call. PCIBoot runs one
// command at a time in the process (it holds HoldBootAndFlash's lock, as
// the flash erases do), which also keeps getopt's process-wide state to one
// parse at a time.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <vector>

#include "firmware/elf.h"
#include "firmware/message_buffer.h"
#include "varix/boot.h"

// --- Boot command -----------------------------------------------------------

// The boot command on the card windows given: pDestination is the host
// address of the card RAM window and FlashBaseAddress that of the flash
// window, the bank sizes are the windows' sizes; CheckSymbol is the symbol
// that the image must define, or null. Empties pMsgBuffer (when not null)
// and collects the texts there. Returns a VARIX_BOOT_RESULT.
int PCIBoot(int argc, char** argv, char* pMsgBuffer, void* pDestination, void* FlashBaseAddress,
            int BankSizeRam, int BankSizeFlash, const char* CheckSymbol);

// Parses the command line (options "sbeatifnyvwco:", one file operand, in
// getopt's permuting order) and runs the loader. PCIBoot's part after it
// has set the message buffer and reset the loader state.
int com_boot(void* FlashBaseAddress, int argc, char** argv, int BankSizeRam, int BankSizeFlash,
             const char* CheckSymbol);

// Entry address of the last load in the process when it lies in 0x80000000
// to 0xBFFFFFFF, else 0 (also after a failed load).
uint32_t PCIBootGetEP();

// --- Monitor console --------------------------------------------------------

// Types "sym NAME VALUE" (the value in 8 hexadecimal places) into the
// console of card CardNr and waits 2 ms: 1, or 0 (nothing written) for a
// null name or one of more than 241 characters. Takes no card mutex.
int SendNewSymToMonitor(int CardNr, char* name, unsigned long value);

// --- ELF loader -------------------------------------------------------------

namespace varix::firmware {

// Loader flags, from the boot command's options.
inline constexpr int kFlagFlash = 0x80;         // f: program the flash
inline constexpr int kFlagNoSymbols = 0x100;    // n: no symbol tables into card RAM
inline constexpr int kFlagSymbolsOnly = 0x200;  // y: load no segment
inline constexpr int kFlagVerify = 0x800;       // c: compare instead of writing

// Results of load_elf other than the entry address.
inline constexpr int32_t kNotElf = -1;
inline constexpr int32_t kInvalidImage = -2;
inline constexpr int32_t kNoPlatformSymbol = -3;
inline constexpr int32_t kVerifyDifferences = -4;

// The physical address of a MIPS unmapped-segment address.
inline constexpr uint32_t kPhysicalMask = 0x1FFFFFFF;

// The loader's state for the load under way. The boot command sets it
// before each load.
struct LoaderState {
  char* pDest = nullptr;       // host address of the card RAM window
  uint32_t ramsize = 0;        // bytes of the card RAM window: no write reaches past it
  uint32_t flashsize = 0;      // bytes of the flash when flashing (both devices)
  int memorysize = 0;          // end of loadable memory: the RAM, or when flashing the flash bank
  uint32_t dl_maxaddr = 0;     // highest p_vaddr + size accepted in this load
  uint32_t tablebase = 0;      // lower end of the symbol-table area at the top of card RAM
  int bootseg = 0;             // items listed in this load, for the " + " separators
  int VerifyErrors = 0;        // mismatches found in this load
  uint32_t promlimit = 0;      // upper end of the PROM area for flash packing
  uint32_t req_top = 0;        // flash packing: end of the last segment's addresses
  uint32_t offs_top = 0;       // flash packing: end of its place; 0 when none is placed
  uint32_t last_flags = 0;     // flash packing: p_flags of the last segment
  std::FILE* image = nullptr;  // the open image file
};

extern LoaderState loader;

// A loader: the entry address of the image (as a 32-bit word), or -1 when
// the file is not of its kind, or another negative code. `buf` holds at
// least 52 bytes, of which the first *n have been read from the file.
using Loader = int32_t (*)(char* buf, int* n, int flags, const char* CheckSymbol);

// The loaders the boot command tries in order until one does not answer -1;
// a null entry ends the table.
extern const Loader loaders[];

int32_t load_elf(char* buf, int* n, int flags, const char* CheckSymbol);

// Places one segment: 0 done (or nothing to do), -1 failed, -2 the
// verification found differences.
int convertSegment(const Elf32_Phdr& ph, int flags);

// 1 when `size` bytes at `vaddr` may be loaded, else 0 (with a message when
// `verbose`). Raises dl_maxaddr.
int dl_checkloadaddr(uint32_t vaddr, uint32_t size, int verbose, int flags);

// The section header table, or nothing (with a message) when it cannot be
// read.
std::optional<std::vector<Elf32_Shdr>> elfgetshdr(const Elf32_Ehdr& ep);

// Copies the symbol and string tables to the top of card RAM and scans
// them: with CheckSymbol, 1 when it is defined there, else 0; without, 1, or
// 0 on failure.
int elfreadsyms(const Elf32_Ehdr& eh, const std::vector<Elf32_Shdr>& shtab, const char* CheckSymbol);

// Reserves `size` bytes below tablebase at the top of card RAM and reads
// the table there from file offset `offs`; its host address, or null.
char* gettable(uint32_t offs, uint32_t size, const char* name);

// Whether [as, ae) and [bs, be) meet.
constexpr bool overlap(uint64_t as, uint64_t ae, uint64_t bs, uint64_t be) {
  return ae > bs && be > as;
}

}  // namespace varix::firmware

// The ELF32 records of an image file as the System V ABI lays them out: file
// header, program header, section header and symbol, with the values of
// their fields that the loader tests. The loader reads them straight from
// the file; images are little-endian, and so is every host the library is
// built for.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

namespace varix::firmware {

static_assert(std::endian::native == std::endian::little,
              "ELF records are read from little-endian images as they lie");

struct Elf32_Ehdr {
  uint8_t e_ident[16];
  uint16_t e_type;
  uint16_t e_machine;
  uint32_t e_version;
  uint32_t e_entry;
  uint32_t e_phoff;
  uint32_t e_shoff;
  uint32_t e_flags;
  uint16_t e_ehsize;
  uint16_t e_phentsize;
  uint16_t e_phnum;
  uint16_t e_shentsize;
  uint16_t e_shnum;
  uint16_t e_shstrndx;
};
static_assert(sizeof(Elf32_Ehdr) == 52);
static_assert(offsetof(Elf32_Ehdr, e_machine) == 18);
static_assert(offsetof(Elf32_Ehdr, e_entry) == 24);
static_assert(offsetof(Elf32_Ehdr, e_phoff) == 28);
static_assert(offsetof(Elf32_Ehdr, e_shoff) == 32);
static_assert(offsetof(Elf32_Ehdr, e_phentsize) == 42);
static_assert(offsetof(Elf32_Ehdr, e_phnum) == 44);
static_assert(offsetof(Elf32_Ehdr, e_shnum) == 48);

struct Elf32_Phdr {
  uint32_t p_type;
  uint32_t p_offset;
  uint32_t p_vaddr;
  uint32_t p_paddr;
  uint32_t p_filesz;
  uint32_t p_memsz;
  uint32_t p_flags;
  uint32_t p_align;
};
static_assert(sizeof(Elf32_Phdr) == 32);
static_assert(offsetof(Elf32_Phdr, p_paddr) == 12);
static_assert(offsetof(Elf32_Phdr, p_flags) == 24);
static_assert(offsetof(Elf32_Phdr, p_align) == 28);

struct Elf32_Shdr {
  uint32_t sh_name;
  uint32_t sh_type;
  uint32_t sh_flags;
  uint32_t sh_addr;
  uint32_t sh_offset;
  uint32_t sh_size;
  uint32_t sh_link;
  uint32_t sh_info;
  uint32_t sh_addralign;
  uint32_t sh_entsize;
};
static_assert(sizeof(Elf32_Shdr) == 40);
static_assert(offsetof(Elf32_Shdr, sh_offset) == 16);
static_assert(offsetof(Elf32_Shdr, sh_link) == 24);
static_assert(offsetof(Elf32_Shdr, sh_entsize) == 36);

struct Elf32_Sym {
  uint32_t st_name;
  uint32_t st_value;
  uint32_t st_size;
  uint8_t st_info;
  uint8_t st_other;
  uint16_t st_shndx;
};
static_assert(sizeof(Elf32_Sym) == 16);
static_assert(offsetof(Elf32_Sym, st_info) == 12);
static_assert(offsetof(Elf32_Sym, st_shndx) == 14);

namespace elf {

inline constexpr uint8_t kMagic[4] = {0x7F, 'E', 'L', 'F'};
inline constexpr size_t kClass = 4;    // e_ident index
inline constexpr size_t kData = 5;     // e_ident index
inline constexpr size_t kVersion = 6;  // e_ident index
inline constexpr uint8_t kClass32 = 1;
inline constexpr uint8_t kLittleEndian = 1;
inline constexpr uint8_t kCurrentVersion = 1;
inline constexpr uint16_t kMachineMips = 8;
inline constexpr uint16_t kMachineMipsRs3Le = 10;

inline constexpr uint32_t kLoadable = 1;  // p_type
inline constexpr uint32_t kExecutable = 1;  // p_flags
inline constexpr uint32_t kWritable = 2;
inline constexpr uint32_t kReadable = 4;

inline constexpr uint32_t kSymbolTable = 2;  // sh_type

inline constexpr uint16_t kUndefined = 0;  // st_shndx
inline constexpr uint16_t kCommon = 0xFFF2;
inline constexpr uint8_t kFunction = 2;  // st_info & 0xF
inline constexpr uint8_t kSection = 3;
inline constexpr uint8_t kFile = 4;
inline constexpr uint8_t kGlobal = 1;  // st_info >> 4

}  // namespace elf

}  // namespace varix::firmware

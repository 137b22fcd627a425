// The shared library exports exactly the names of the export list: every
// defined dynamic symbol is listed, and every listed name is defined.
#include <elf.h>
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

// A file that cannot be opened yields an empty string rather than an error, and SetUp fails on
// that.
std::string ReadBinary(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

// Copies a record of `T` from `offset` of the image, failing the test when it
// does not lie within the image.
template <typename T>
bool ReadAt(const std::string& image, uint64_t offset, T* out) {
  // The size is subtracted only once the offset is known to lie within the image; adding sizeof(T)
  // to a huge offset could wrap around and pass.
  if (offset > image.size() || image.size() - offset < sizeof(T)) {
    ADD_FAILURE() << "ELF record at " << offset << " lies outside the file";
    return false;
  }
  // Copied bytewise because a record's place in the string need not be aligned for T.
  std::memcpy(out, image.data() + offset, sizeof(T));
  return true;
}

struct Symbol {
  unsigned char type;  // STT_*
};

// The defined global and weak symbols of the image's dynamic symbol table.
std::map<std::string, Symbol> DefinedDynamicSymbols(const std::string& image) {
  std::map<std::string, Symbol> symbols;
  Elf64_Ehdr ehdr;
  if (!ReadAt(image, 0, &ehdr)) return symbols;
  // The Elf64 structures used below describe 64-bit files only, so a 32-bit library must stop
  // here.
  if (std::memcmp(ehdr.e_ident, ELFMAG, SELFMAG) != 0 || ehdr.e_ident[EI_CLASS] != ELFCLASS64) {
    ADD_FAILURE() << "not a 64-bit ELF file";
    return symbols;
  }
  std::vector<Elf64_Shdr> sections(ehdr.e_shnum);
  // The step is the entry size that the file itself states, not sizeof(Elf64_Shdr).
  for (size_t i = 0; i < sections.size(); ++i)
    if (!ReadAt(image, ehdr.e_shoff + i * ehdr.e_shentsize, &sections[i])) return symbols;

  for (const Elf64_Shdr& dynsym : sections) {
    if (dynsym.sh_type != SHT_DYNSYM) continue;
    // For a symbol table sh_link is the section index of its string table, so it is checked before
    // it indexes the vector.
    if (dynsym.sh_link >= sections.size()) {
      ADD_FAILURE() << "dynamic symbol table without a string table";
      return symbols;
    }
    const Elf64_Shdr& strtab = sections[dynsym.sh_link];
    for (uint64_t off = 0; off + sizeof(Elf64_Sym) <= dynsym.sh_size; off += sizeof(Elf64_Sym)) {
      Elf64_Sym sym;
      if (!ReadAt(image, dynsym.sh_offset + off, &sym)) return symbols;
      const unsigned char bind = ELF64_ST_BIND(sym.st_info);
      // Undefined entries are the library's imports, and local ones are not visible to its users;
      // neither is an export.
      if (sym.st_shndx == SHN_UNDEF || (bind != STB_GLOBAL && bind != STB_WEAK)) continue;
      if (sym.st_name >= strtab.sh_size) {
        ADD_FAILURE() << "symbol name outside the string table";
        continue;
      }
      const char* name = image.data() + strtab.sh_offset + sym.st_name;
      // strnlen stops at the end of the string table even when the last name lacks its terminator.
      // A name that occurs twice keeps the type of its later entry.
      symbols[std::string(name, strnlen(name, strtab.sh_size - sym.st_name))] = {
          ELF64_ST_TYPE(sym.st_info)};
    }
  }
  return symbols;
}

// The names of the export list by group ("# [group]" starts a group).
std::map<std::string, std::vector<std::string>> ExportList(const char* path) {
  std::map<std::string, std::vector<std::string>> groups;
  std::ifstream in(path);
  std::string line, group;
  while (std::getline(in, line)) {
    // For "# [abc]", 7 characters long, substr(3, 3) gives "abc". Other lines that begin with '#'
    // are cut to nothing below.
    if (line.rfind("# [", 0) == 0 && line.back() == ']') {
      group = line.substr(3, line.size() - 4);
      continue;
    }
    // Without a '#', find returns npos and substr keeps the whole line.
    line = line.substr(0, line.find('#'));
    const size_t begin = line.find_first_not_of(" \t");
    if (begin == std::string::npos) continue;
    // Trims both ends: "  foo  " has begin 2 and its last character at 4, so 3 characters remain.
    // Names ahead of the first group heading go under the empty group.
    groups[group].push_back(line.substr(begin, line.find_last_not_of(" \t") - begin + 1));
  }
  return groups;
}

class Exports : public testing::Test {
 protected:
  void SetUp() override {
    image_ = ReadBinary(VARIX_SHARED_LIBRARY);
    ASSERT_FALSE(image_.empty()) << VARIX_SHARED_LIBRARY;
    symbols_ = DefinedDynamicSymbols(image_);
    groups_ = ExportList(VARIX_EXPORT_LIST);
    ASSERT_FALSE(groups_.empty()) << VARIX_EXPORT_LIST;
  }

  std::string image_;
  std::map<std::string, Symbol> symbols_;
  std::map<std::string, std::vector<std::string>> groups_;
};

TEST_F(Exports, EveryDefinedDynamicSymbolIsListed) {
  std::set<std::string> listed;
  for (const auto& [group, names] : groups_) listed.insert(names.begin(), names.end());
  for (const auto& [name, symbol] : symbols_) EXPECT_TRUE(listed.count(name)) << name;
}

TEST_F(Exports, EveryListedNameIsDefined) {
  for (const auto& [group, names] : groups_) {
    SCOPED_TRACE(group);
    for (const std::string& name : names) EXPECT_TRUE(symbols_.count(name)) << name;
  }
}

TEST_F(Exports, SearchCountIsExportedAsData) {
  // Fatal when missing, because at() on the next line would throw.
  ASSERT_TRUE(symbols_.count("PciCardsFound"));
  EXPECT_EQ(symbols_.at("PciCardsFound").type, STT_OBJECT);
}

}  // namespace

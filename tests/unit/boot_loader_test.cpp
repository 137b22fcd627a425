// The boot command and its ELF loader on a card RAM window played by host
// memory: the command line, the result codes with their texts, where the
// segments and symbol tables land, verification, and the checks that keep
// a bad image inside the window.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "boot_images.h"
#include "firmware/boot.h"
#include "flash_window.h"
#include "test_env.h"

namespace {

using varix::test::BootImage;
using varix::test::FlashPartNamed;
using varix::test::FlashWindow;
using varix::test::ProgramHeaders;
using varix::test::ReadFile;
using varix::test::ScopedEnv;
using varix::test::TempDir;
namespace fw = varix::firmware;

// Drives the boot command end to end and, further down, two of its helpers on their own. A test
// hands words to Run, which calls PCIBoot on a byte vector standing in for card RAM, then checks
// the result code, the message text, the RAM bytes and the entry point. Images come either from
// ready files or from MakeImage, which builds a small ELF that a test can falsify field by field.
// The table and message tests skip the command and set the loader's globals directly, so they must
// put them back before their buffers go away.
constexpr uint32_t kRamSize = 4 << 20;
// Fill value for RAM before a load, so that a byte the loader leaves alone can be told from one it
// wrote or cleared to zero.
constexpr uint8_t kUntouched = 0xEE;
constexpr const char* kGtSymbol = "InitGTDeviceParameters";
constexpr const char* kTxSymbol = "InitTXDeviceParameters";

// A card RAM window of host memory, and one boot command on it.
class Boot : public ::testing::Test {
 protected:
  // The text starts as all 'x' without a NUL, so a test sees a proper string only if the boot
  // command terminates what it writes.
  Boot() : ram_(kRamSize, kUntouched), text_(VARIX_MSGBUFFER_SIZE, 'x') {}

  // Runs one boot command and returns its result code. RAM is not refilled between calls, so a
  // second Run in the same test sees what the first one left. Without a flash the command gets a
  // null flash base and size 0.
  int Run(std::vector<std::string> words, const char* symbol = kGtSymbol,
          uint32_t ram_size = kRamSize, FlashWindow* flash = nullptr) {
    // The program name goes in before any pointer is taken: inserting can move the strings, and
    // argv would then point at dead storage. The words are a by-value copy because argv needs
    // writable characters.
    words.insert(words.begin(), "PCIBOOT");
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    // The closing null is not counted: words.size() gives argc with the program name included, so
    // {"-vn", path} makes argc 3 and four argv entries.
    argv.push_back(nullptr);
    return PCIBoot(static_cast<int>(words.size()), argv.data(), text_.data(), ram_.data(),
                   flash != nullptr ? flash->base() : nullptr, static_cast<int>(ram_size),
                   flash != nullptr ? static_cast<int>(flash->size()) : 0, symbol);
  }

  // Reads up to the first NUL, so call it after a Run that was given the text buffer; before that
  // the buffer holds no terminator.
  std::string Text() const { return text_.data(); }
  // Takes an offset into the window, not a card address, and copies the bytes out. Nothing checks
  // the range, so offset + count must stay within the RAM size.
  std::string Ram(uint32_t offset, size_t count) const {
    return std::string(reinterpret_cast<const char*>(ram_.data()) + offset, count);
  }
  bool Untouched(uint32_t offset, size_t count) const {
    return Ram(offset, count) == std::string(count, static_cast<char>(kUntouched));
  }

  std::vector<uint8_t> ram_;
  std::vector<char> text_;
};

TEST_F(Boot, LoadsTheSegmentsIntoRamAndTellsTheEntry) {
  const std::string path = BootImage("boot_os.elf");
  ASSERT_EQ(Run({"-vn", path}), BOOT_OK);
  EXPECT_EQ(Text(), "Loading file: " + path + " (elf)\n" +
                        " + 0x80000400/48 (XR)\n"
                        " + 0x80001000/16 (WR)\n"
                        "\nEntry address is 80000400\n");
  EXPECT_EQ(PCIBootGetEP(), 0x80000400u);

  const std::string image = ReadFile(path);
  for (const fw::Elf32_Phdr& ph : ProgramHeaders(image)) {
    // The loader maps a virtual address to a window offset by masking off the segment bits:
    // 0x80000400 lands at offset 0x400.
    const uint32_t offset = ph.p_vaddr & fw::kPhysicalMask;
    EXPECT_EQ(Ram(offset, ph.p_filesz), image.substr(ph.p_offset, ph.p_filesz));
    // Memory past the file's bytes (the .bss) is neither written nor cleared.
    EXPECT_TRUE(Untouched(offset + ph.p_filesz, ph.p_memsz - ph.p_filesz));
  }
  // The lowest segment starts at 0x400, so everything before it must still hold the fill value.
  EXPECT_TRUE(Untouched(0, 0x400));
}

// The platform check copies the global symbols and the strings to the top
// of RAM, in file order, each 8-byte aligned below the one before.
TEST_F(Boot, CopiesTheSymbolTablesToTheTopOfRam) {
  const std::string path = BootImage("boot_os.elf");
  const std::string image = ReadFile(path);
  ASSERT_EQ(Run({"-n", path}), BOOT_OK);

  // The headers are copied out of the string with memcpy, as its bytes carry no alignment
  // guarantee for these structures.
  fw::Elf32_Ehdr eh;
  std::memcpy(&eh, image.data(), sizeof eh);
  std::vector<fw::Elf32_Shdr> sh(eh.e_shnum);
  std::memcpy(sh.data(), image.data() + eh.e_shoff, sh.size() * sizeof(fw::Elf32_Shdr));
  const fw::Elf32_Shdr* symtab = nullptr;
  for (const auto& s : sh)
    if (s.sh_type == 2) symtab = &s;
  ASSERT_NE(symtab, nullptr);
  // In a symbol table's section header, sh_link is the index of the string table that holds its
  // names.
  const fw::Elf32_Shdr& strtab = sh[symtab->sh_link];
  // Copying follows file order, so the offsets computed below hold only if the symbols come before
  // the strings in the file.
  ASSERT_LT(symtab->sh_offset, strtab.sh_offset);

  // sh_info is the index of the first symbol that is not local, so skipping that many entries
  // leaves just the globals.
  const uint32_t globals = symtab->sh_size - symtab->sh_info * symtab->sh_entsize;
  // Each table is placed by subtracting its size and rounding down to 8. With 40 bytes of globals
  // and 21 of strings, the symbols would go to 0x400000 - 40 = 0x3FFFD8, and the strings to
  // 0x3FFFC3 rounded down, 0x3FFFC0.
  const uint32_t symbols_at = (kRamSize - globals) & ~7u;
  const uint32_t strings_at = (symbols_at - strtab.sh_size) & ~7u;
  EXPECT_EQ(Ram(symbols_at, globals),
            image.substr(symtab->sh_offset + symtab->sh_info * symtab->sh_entsize, globals));
  EXPECT_EQ(Ram(strings_at, strtab.sh_size), image.substr(strtab.sh_offset, strtab.sh_size));
  // With -n nothing may follow below the strings. This has to be checked before the next Run,
  // which writes its second copy there.
  EXPECT_TRUE(Untouched(strings_at - 64, 64));

  // Without -n they are copied once more after the load, below the first.
  ASSERT_EQ(Run({path}), BOOT_OK);
  // The new command starts from the top of RAM again and rewrites the first pair in place, so the
  // second pair continues from strings_at with the same rounding.
  const uint32_t again = (strings_at - globals) & ~7u;
  EXPECT_EQ(Ram(again, globals), Ram(symbols_at, globals));
  EXPECT_EQ(Ram((again - strtab.sh_size) & ~7u, strtab.sh_size), Ram(strings_at, strtab.sh_size));
}

struct CommandLine {
  std::vector<std::string> words;  // "@os" stands for the good image
  int code;
};

// Covers option words before and after the file name, several options in one word, a second file
// name, an unknown option, and -o with a bad or missing argument.
TEST_F(Boot, ParsesTheCommandLine) {
  const CommandLine cases[] = {
      {{"-vn", "@os"}, BOOT_OK},
      {{"@os", "-n"}, BOOT_OK},  // options may follow the file
      {{"-sbeatiwv", "@os"}, BOOT_OK},
      {{"@os", "@os"}, BOOT_BAD_COMMAND_LINE},
      {{"-x", "@os"}, BOOT_BAD_COMMAND_LINE},
      {{"-o", "v", "@os"}, BOOT_BAD_COMMAND_LINE},
      {{"@os", "-o"}, BOOT_BAD_COMMAND_LINE},
  };
  for (const CommandLine& c : cases) {
    // Works on a copy so that the failure message can still print the words as the table has them,
    // with "@os" unexpanded.
    std::vector<std::string> words = c.words;
    for (std::string& word : words)
      if (word == "@os") word = BootImage("boot_os.elf");
    EXPECT_EQ(Run(words), c.code) << ::testing::PrintToString(c.words);
  }
}

TEST_F(Boot, TakesTheFileFromBootfileWhenNoneIsGiven) {
  {
    // The inner block ends the unset state before the variable is set below, so the two
    // environment changes do not overlap.
    const ScopedEnv unset("bootfile", std::nullopt);
    EXPECT_EQ(Run({}), BOOT_NO_FILE_NAME);
    EXPECT_EQ(Text(), "\nmissing file name and $bootfile not set");
    // An empty word counts as no file name, just like no word at all.
    EXPECT_EQ(Run({""}), BOOT_NO_FILE_NAME);
  }
  const std::string path = BootImage("boot_os.elf");
  const ScopedEnv set("bootfile", path);
  EXPECT_EQ(Run({"-vn"}), BOOT_OK);
  // "Loading file: " is 14 characters long, so this compares the prefix and the complete path and
  // ignores what follows.
  EXPECT_EQ(Text().substr(0, 14 + path.size()), "Loading file: " + path);
}

TEST_F(Boot, ReportsAFileThatCannotBeOpened) {
  const TempDir dir;
  // Names of 255 and 256 characters, both of existing files.
  const std::string long_name = dir.write(std::string(254 - dir.path().size(), 'a'), "x");
  // The directory, a slash and the name add up: for a directory path of 20 characters the name has
  // 235, and 20 + 1 + 235 = 256. As the file exists, its refusal comes from the length and not
  // from a missing file.
  const std::string too_long = dir.write(std::string(255 - dir.path().size(), 'c'), "x");
  ASSERT_EQ(too_long.size(), 256u);
  for (const std::string& name : {dir.file("absent.elf"), dir.path(), too_long}) {
    EXPECT_EQ(Run({name}), BOOT_CANNOT_OPEN) << name;
    // The text is the bare name: the "Loading file: " line appears only once the file is open.
    EXPECT_EQ(Text(), name);
  }
  // 255 characters still name a file: this one opens and is no image.
  EXPECT_EQ(long_name.size(), 255u);
  // The file holds a single byte, so getting as far as "not ELF" proves that it was opened.
  EXPECT_EQ(Run({long_name}), BOOT_NOT_ELF);
}

struct Refusal {
  const char* file;
  const char* symbol;
  int code;
  std::string text;  // after "Loading file: PATH ", with PATH for %s
};

// Compares the whole text, so it also fixes how far each load got. The two cases about addresses
// pass no platform symbol, which keeps the platform check from refusing the image first.
TEST_F(Boot, RefusesBadImagesWithTheirTexts) {
  const Refusal cases[] = {
      {"boot_notelf.bin", kGtSymbol, BOOT_NOT_ELF, "PATH: boot failed\n"},
      {"boot_elf64.elf", kGtSymbol, BOOT_INVALID_IMAGE,
       "(elf)\n\nInvalid ELF: not 32-bit\nPATH: invalid executable object file"},
      {"boot_be.elf", kGtSymbol, BOOT_INVALID_IMAGE,
       "(elf)\n\nInvalid ELF: incorrect endianess\nPATH: invalid executable object file"},
      {"boot_noplatform.elf", kGtSymbol, BOOT_INVALID_PLATFORM, "(elf)\n\nPATH: invalid platform\n"},
      {"boot_local_platform.elf", kTxSymbol, BOOT_INVALID_PLATFORM,
       "(elf)\n\nPATH: invalid platform\n"},
      {"boot_stripped.elf", kTxSymbol, BOOT_INVALID_PLATFORM, "(elf)\n\nPATH: invalid platform\n"},
      {"boot_prom.elf", nullptr, BOOT_INVALID_IMAGE,
       "(elf)\n\nattempt to load into PROM space \nPATH: invalid executable object file"},
      {"boot_outside.elf", nullptr, BOOT_INVALID_IMAGE,
       "(elf)\n0x80000400/48 (XR)\n\nattempt to load outside of memory "
       "\nPATH: invalid executable object file"},
  };
  for (const Refusal& c : cases) {
    const std::string path = BootImage(c.file);
    std::string text = c.text;
    // Replaces every PATH, searching from the start each time. The image path itself must not
    // contain "PATH", or the loop would not end.
    for (size_t at; (at = text.find("PATH")) != std::string::npos;) text.replace(at, 4, path);
    EXPECT_EQ(Run({"-vn", path}, c.symbol), c.code) << c.file;
    EXPECT_EQ(Text(), "Loading file: " + path + " " + text) << c.file;
    // A refused image leaves no entry point to jump to; it reads as 0.
    EXPECT_EQ(PCIBootGetEP(), 0u) << c.file;
  }
}

// Without a platform symbol to look for, and for an image whose entry lies
// outside the unmapped segments, the load succeeds.
TEST_F(Boot, LoadsWithoutCheckAndKeepsOnlyAnUnmappedEntry) {
  // The same file is refused as an invalid platform when a symbol is asked for; a null symbol
  // skips that check.
  EXPECT_EQ(Run({"-vn", BootImage("boot_noplatform.elf")}, nullptr), BOOT_OK);
  EXPECT_EQ(PCIBootGetEP(), 0x80000400u);
  EXPECT_EQ(Run({"-vn", BootImage("boot_lowentry.elf")}), BOOT_OK);
  EXPECT_NE(Text().find("\nEntry address is 00400000\n"), std::string::npos);
  // The load before left 0x80000400, so reading 0 here shows that the new load replaced it. The
  // text still reports the real entry, 00400000.
  EXPECT_EQ(PCIBootGetEP(), 0u);
}

TEST_F(Boot, WithoutMessageBufferLoadsSilently) {
  std::vector<char*> argv;
  std::string words[] = {"PCIBOOT", BootImage("boot_os.elf")};
  for (std::string& word : words) argv.push_back(word.data());
  EXPECT_EQ(PCIBoot(2, argv.data(), nullptr, ram_.data(), nullptr, kRamSize, 0, kGtSymbol), BOOT_OK);
  // With no text to look at, the bytes at the first segment's offset show that the load took
  // place.
  EXPECT_FALSE(Untouched(0x400, 4));
  EXPECT_EQ(MsgBuffer, nullptr);
}

TEST_F(Boot, NullDestinationLoadsNothing) {
  std::string words[] = {"PCIBOOT", BootImage("boot_os.elf")};
  char* argv[] = {words[0].data(), words[1].data(), nullptr};
  // The RAM size is still the normal one, so the null destination alone causes the refusal. The
  // text has no "Loading file" line: the command stops before it gets to the image.
  EXPECT_EQ(PCIBoot(2, argv, text_.data(), nullptr, nullptr, kRamSize, 0, nullptr), BOOT_NO_WINDOW);
  EXPECT_EQ(Text(), "\nError in PCIBoot (pDest = NULL)!");
}

// Loads an image, verifies it unchanged, then damages RAM and verifies again. Both verifications
// depend on the RAM left by the run before.
TEST_F(Boot, VerifiesRamAgainstTheImage) {
  const std::string path = BootImage("boot_rambased.elf");
  ASSERT_EQ(Run({"-vn", path}, nullptr), BOOT_OK);
  // Keeps the good bytes, which serve as the "expected" values once the window has been damaged.
  const std::vector<uint8_t> loaded = ram_;

  ASSERT_EQ(Run({"-vnc", path}, nullptr), BOOT_OK);
  EXPECT_EQ(Text(), "Loading file: " + path + " (elf)\n" +
                        "0x80000000/12288 (XR)\n\nResult of SDRAM verify: \nok.\n"
                        " + 0x80003000/256 (R)\n\nResult of SDRAM verify: \nok.\n"
                        " + 0x80010000/16 (WR)\n\nResult of SDRAM verify: \nok.\n"
                        "\nEntry address is 80000000\n");

  // Inverting all bits makes each of the 150 bytes differ whatever it held. They all lie in the
  // first segment, which is 12288 bytes long and starts at offset 0.
  for (int i = 0; i < 150; ++i) ram_[i] ^= 0xFF;
  const std::vector<uint8_t> corrupted = ram_;
  ASSERT_EQ(Run({"-vnc", path}, nullptr), BOOT_VERIFY_ERRORS);
  EXPECT_EQ(ram_, corrupted);  // a verification writes nothing
  const std::string text = Text();
  size_t lines = 0;
  for (size_t at = 0; (at = text.find("[Offset, Index, expected, found]", at)) != std::string::npos; ++at)
    ++lines;
  // 150 bytes differ but reporting stops after index 100, which makes 101 lines for indexes 0 to
  // 100. The limit keeps a badly damaged segment from flooding the text.
  EXPECT_EQ(lines, 101u);
  char first[80];
  std::snprintf(first, sizeof first, "\n[Offset, Index, expected, found] 0X00000000, 0, 0X%02X, 0X%02X\n",
                loaded[0], corrupted[0]);
  EXPECT_NE(text.find(first), std::string::npos);
  char last[80];
  std::snprintf(last, sizeof last, "0X00000000, 100, 0X%02X, 0X%02X\n", loaded[100], corrupted[100]);
  // The closing error follows the last reported byte directly, so the segments behind the failing
  // one are not verified any more.
  EXPECT_TRUE(text.ends_with(std::string(last) + "\n" + path + ": verify errors\n")) << text;
}

// --- Crafted images ---------------------------------------------------------

struct Symbol {
  // The default section index 1 marks a symbol as defined. In ELF, index 0 means undefined and
  // 0xFFF2 means common.
  Symbol(std::string name, uint8_t info, uint16_t shndx = 1)
      : name(std::move(name)), info(info), shndx(shndx) {}
  std::string name;
  uint8_t info;  // bind << 4 | type
  uint16_t shndx;
  std::optional<uint32_t> st_name;  // overrides the name's offset
};

// An image laid out as [header][program headers][segments][strings]
// [symbols][section headers: null, symbols, strings]; `tweak` may change
// any record before it is written.
struct ImageSpec {
  std::vector<std::pair<uint32_t, std::string>> segments;  // address, bytes
  std::vector<Symbol> symbols;
  // Does nothing by default, so MakeImage can call it without a test; calling an empty
  // std::function would throw.
  std::function<void(fw::Elf32_Ehdr&, std::vector<fw::Elf32_Phdr>&, std::vector<fw::Elf32_Shdr>&)>
      tweak = [](auto&, auto&, auto&) {};
};

// Copies the record's memory as it is, so T must be trivially copyable. The bytes come out in host
// order, which matches the little-endian mark in the header on a little-endian host.
template <class T>
void Append(std::string& out, const T& record) {
  out.append(reinterpret_cast<const char*>(&record), sizeof record);
}

// Builds the image in two passes: first `at` runs through the file as an offset while the records
// are filled in, then everything is written in that same order. For GoodSpec the segment starts at
// 52 + 32 = 84, the strings at 100, the symbols at 124 and the section headers at 156. Changing
// the order in one pass means changing it in the other.
std::string MakeImage(const ImageSpec& spec) {
  fw::Elf32_Ehdr eh{};
  // The literal is split because 'E' is a hex digit and would otherwise be read as part of the
  // \x7F escape. The three ones behind the magic mean 32-bit, little-endian and current version.
  std::memcpy(eh.e_ident, "\x7F" "ELF\x01\x01\x01", 7);
  eh.e_type = 2;
  eh.e_machine = 8;
  eh.e_version = 1;
  eh.e_entry = spec.segments.empty() ? 0 : spec.segments[0].first;
  eh.e_phoff = sizeof eh;
  eh.e_ehsize = sizeof eh;
  eh.e_phentsize = sizeof(fw::Elf32_Phdr);
  eh.e_phnum = static_cast<uint16_t>(spec.segments.size());
  eh.e_shentsize = sizeof(fw::Elf32_Shdr);

  uint32_t at = sizeof eh + eh.e_phnum * sizeof(fw::Elf32_Phdr);
  std::vector<fw::Elf32_Phdr> ph;
  std::string body;
  for (const auto& [address, bytes] : spec.segments) {
    // A loadable segment, with the same address as virtual and physical one and the same size in
    // file and memory. A tweak can then pull either pair apart. Flags 7 allow reading, writing and
    // executing.
    ph.push_back({1, at, address, address, static_cast<uint32_t>(bytes.size()),
                  static_cast<uint32_t>(bytes.size()), 7, 4});
    body += bytes;
    at += static_cast<uint32_t>(bytes.size());
  }
  // Offset 0 of a string table is the empty name, so real names start at 1.
  std::string strings(1, '\0');
  std::string symbols(sizeof(fw::Elf32_Sym), '\0');  // the null symbol, local
  for (const Symbol& s : spec.symbols) {
    fw::Elf32_Sym sym{};
    // The table's size before the name is appended is the offset where the name will start.
    sym.st_name = s.st_name.value_or(static_cast<uint32_t>(strings.size()));
    sym.st_info = s.info;
    sym.st_shndx = s.shndx;
    strings += s.name + '\0';
    Append(symbols, sym);
  }
  std::vector<fw::Elf32_Shdr> sh(3);
  sh[2] = {0, 3, 0, 0, at, static_cast<uint32_t>(strings.size()), 0, 0, 1, 0};
  at += static_cast<uint32_t>(strings.size());
  // Links to section 2 for the names and gives 1 as the first global symbol, since the null symbol
  // is the one local entry.
  sh[1] = {0, 2, 0, 0, at, static_cast<uint32_t>(symbols.size()), 2, 1, 4, sizeof(fw::Elf32_Sym)};
  at += static_cast<uint32_t>(symbols.size());
  eh.e_shoff = at;
  eh.e_shnum = 3;

  // Runs after all offsets are fixed and before anything is written, so a changed field does not
  // move any bytes. A p_filesz of 0x1000, for instance, still has just 16 bytes behind it, and
  // reading it runs past the end of the file.
  spec.tweak(eh, ph, sh);
  std::string out;
  Append(out, eh);
  for (const auto& p : ph) Append(out, p);
  out += body + strings + symbols;
  for (const auto& s : sh) Append(out, s);
  return out;
}

// Binding 1 (global) in the high four bits, type 2 (function) in the low four.
constexpr uint8_t kGlobalFunction = 0x12;

// The smallest image that loads and passes the platform check; each crafted case starts from it
// and changes one thing.
ImageSpec GoodSpec() {
  return {{{0x80000400, std::string(16, '\x5A')}}, {{kGtSymbol, kGlobalFunction}}};
}

struct Crafted {
  const char* name;
  std::function<void(ImageSpec&)> change;
  int code;
  const char* text;  // expected somewhere in the text
};

TEST_F(Boot, ChecksEveryFieldOfACraftedImage) {
  using Eh = fw::Elf32_Ehdr;
  using Ph = std::vector<fw::Elf32_Phdr>;
  using Sh = std::vector<fw::Elf32_Shdr>;
  // Turns a function on the three record kinds into a change of the whole spec. It captures by
  // value because the result outlives this call.
  const auto tweak = [](auto f) {
    return [f](ImageSpec& s) { s.tweak = f; };
  };
  // Some numbers behind the cases: 0x80000400 + 0xFFFFFFF0 wraps to 0x800003F0, which by itself
  // would pass as a good address. A p_paddr of 0x803FFFF8 puts 16 bytes 8 past the 4 MB window.
  // Taking 1 from the string table's size cuts off the last name's NUL. Info 0x21 is a weak
  // object, binding 2 and type 1.
  const Crafted cases[] = {
      {"good", [](ImageSpec&) {}, BOOT_OK, "\nEntry address is 80000400\n"},
      {"machine 10", tweak([](Eh& e, Ph&, Sh&) { e.e_machine = 10; }), BOOT_OK, "(elf)\n"},
      {"machine 3", tweak([](Eh& e, Ph&, Sh&) { e.e_machine = 3; }), BOOT_INVALID_IMAGE,
       "\nInvalid ELF: incorrect machine type"},
      {"version 0", tweak([](Eh& e, Ph&, Sh&) { e.e_ident[6] = 0; }), BOOT_INVALID_IMAGE,
       "\nInvalid ELF: version not current"},
      {"no program headers", tweak([](Eh& e, Ph&, Sh&) { e.e_phnum = 0; }), BOOT_INVALID_IMAGE,
       "\nmissing program header (not executable)"},
      {"odd program header size", tweak([](Eh& e, Ph&, Sh&) { e.e_phentsize = 56; }),
       BOOT_INVALID_IMAGE, "\nmissing program header (not executable)"},
      {"program headers past the end", tweak([](Eh& e, Ph&, Sh&) { e.e_phoff = 0x100000; }),
       BOOT_INVALID_IMAGE, "(elf)\nprogram header\n"},
      {"segment past the end", tweak([](Eh&, Ph& p, Sh&) { p[0].p_filesz = 0x1000; }),
       BOOT_INVALID_IMAGE, "\nread failed (corrupt object file?)\n"},
      // A size that would wrap round 32 bits past the address check.
      {"size that wraps", tweak([](Eh&, Ph& p, Sh&) { p[0].p_filesz = 0xFFFFFFF0; }),
       BOOT_INVALID_IMAGE, "\nattempt to load into mappable region "},
      {"below the unmapped segments", tweak([](Eh&, Ph& p, Sh&) { p[0].p_vaddr = 0x400; }),
       BOOT_INVALID_IMAGE, "\nattempt to load into mappable region "},
      // Tested at p_vaddr, written at p_paddr: outside the window, refused.
      {"physical address outside the window",
       tweak([](Eh&, Ph& p, Sh&) { p[0].p_paddr = 0x80000000 + kRamSize - 8; }),
       BOOT_INVALID_IMAGE, "\nattempt to load outside of memory "},
      {"symbol name outside the strings",
       [](ImageSpec& s) { s.symbols[0].st_name = 0x1000; }, BOOT_INVALID_PLATFORM,
       "\ncorrupt string pointer (1)"},
      {"symbol entries of size 0", tweak([](Eh&, Ph&, Sh& h) { h[1].sh_entsize = 0; }),
       BOOT_INVALID_PLATFORM, "\nPATH: invalid platform\n"},
      {"string table index out of range", tweak([](Eh&, Ph&, Sh& h) { h[1].sh_link = 7; }),
       BOOT_INVALID_PLATFORM, "\nPATH: invalid platform\n"},
      {"more locals than symbols", tweak([](Eh&, Ph&, Sh& h) { h[1].sh_info = 9; }),
       BOOT_INVALID_PLATFORM, "\nPATH: invalid platform\n"},
      {"name without its terminating NUL", tweak([](Eh&, Ph&, Sh& h) { h[2].sh_size -= 1; }),
       BOOT_INVALID_PLATFORM, "\nPATH: invalid platform\n"},
      {"section headers past the end", tweak([](Eh& e, Ph&, Sh&) { e.e_shoff = 0x100000; }),
       BOOT_OK, "\nsection headers"},
      {"undefined and common names do not count",
       [](ImageSpec& s) {
         s.symbols = {{kGtSymbol, kGlobalFunction, 0}, {kGtSymbol, kGlobalFunction, 0xFFF2}};
       },
       BOOT_INVALID_PLATFORM, "\nPATH: invalid platform\n"},
      {"a name that only begins with the symbol",
       [](ImageSpec& s) { s.symbols = {{std::string(kGtSymbol) + "X", kGlobalFunction}}; },
       BOOT_INVALID_PLATFORM, "\nPATH: invalid platform\n"},
      {"a weak object counts", [](ImageSpec& s) { s.symbols = {{kGtSymbol, 0x21}}; }, BOOT_OK,
       "\nEntry address is"},
  };
  const TempDir dir;
  for (const Crafted& c : cases) {
    ImageSpec spec = GoodSpec();
    c.change(spec);
    const std::string path = dir.write("image.elf", MakeImage(spec));
    std::string text = c.text;
    if (const size_t at = text.find("PATH"); at != std::string::npos) text.replace(at, 4, path);
    // All cases share one window, so it is refilled to keep one case's segment from showing up in
    // the next.
    std::fill(ram_.begin(), ram_.end(), kUntouched);
    EXPECT_EQ(Run({"-vn", path}), c.code) << c.name;
    EXPECT_NE(Text().find(text), std::string::npos) << c.name << ": " << Text();
  }
}

TEST_F(Boot, AShortOrForeignHeaderIsNoElf) {
  const TempDir dir;
  const std::string good = MakeImage(GoodSpec());
  // 51 bytes are one short of the 52-byte ELF header; the other content has full length but a
  // wrong fourth magic byte. Neither gets the "(elf)" mark in its text.
  for (const std::string& content : {good.substr(0, 51), "\x7F" "ELG" + good.substr(4)}) {
    const std::string path = dir.write("image", content);
    EXPECT_EQ(Run({path}), BOOT_NOT_ELF);
    EXPECT_EQ(Text(), "Loading file: " + path + " " + path + ": boot failed\n");
  }
}

// --- Flashing crafted images -------------------------------------------------

struct Flashed {
  const char* name;
  ImageSpec spec;           // segments "A..." at 0x80000000 and "B..." behind
  std::optional<uint32_t> protect;  // a sector the part protects
  int code;
  const char* text;         // expected somewhere in the text
  uint32_t at;              // where the flash then holds `holds`
  std::string holds;
};

// A segment is flashed whole where the packing puts it, or the load fails:
// a place that reaches past the flash is not wrapped round onto its start,
// and a segment the driver could not program is no success.
TEST_F(Boot, AFlashSegmentThatDoesNotFitOrIsNotProgrammedFailsTheLoad) {
  using Ph = std::vector<fw::Elf32_Phdr>;
  const std::string a(16, 'A');
  const std::string b(16, 'B');
  // Erased flash reads as all ones, so this value means that nothing was programmed there.
  const std::string erased(16, '\xFF');
  // The first segment reserves all but the last 16 bytes of a 1 MB flash.
  const auto reserve = [](fw::Elf32_Ehdr&, Ph& p, auto&) { p[0].p_memsz = 0xFFFF0; };
  // The place in flash comes from the packing, not from the segment's address. With 0xFFFF0 bytes
  // reserved, the second segment starts at 0xFFFF0: 16 bytes end exactly at 0x100000, while 32
  // would end at 0x100010. With an alignment of 0x100000 it would start at the flash size itself,
  // and wrapping round would overwrite the A's at 0, which is why that case looks there.
  const Flashed cases[] = {
      {"ends at the flash's end", {{{0x80000000, a}, {0x80200000, b}}, {}, reserve}, {}, BOOT_OK,
       " + 0x80200000/16 (XWR)\n", 0xFFFF0, b},
      {"reaches past the end", {{{0x80000000, a}, {0x80200000, b + b}}, {}, reserve}, {},
       BOOT_INVALID_IMAGE, "\nattempt to load outside of memory ", 0xFFFF0, erased},
      // Behind the first one with a gap of its 1 MB alignment: one flash size on.
      {"lies wholly past the end",
       {{{0x80000000, a}, {0x80100000, b}}, {}, [](auto&, Ph& p, auto&) { p[1].p_align = 0x100000; }},
       {}, BOOT_INVALID_IMAGE, "\nattempt to load outside of memory ", 0, a},
      {"goes to a protected sector", {{{0x80000000, a}}, {}}, 0, BOOT_INVALID_IMAGE,
       "Result of flash_programbytes: -2\n", 0, erased},
      // Its two bytes wait in the driver's word cache until the load ends.
      {"is short and goes to a protected sector", {{{0x80000000, "AA"}}, {}}, 0, BOOT_INVALID_IMAGE,
       "Result of flash_programbytes: 0\n", 0, erased},
  };
  const TempDir dir;
  // Every flash keeps a window of its own, so that each is identified afresh.
  std::vector<std::unique_ptr<FlashWindow>> windows;
  for (const Flashed& c : cases) {
    FlashWindow& flash = *windows.emplace_back(std::make_unique<FlashWindow>(FlashPartNamed("29LV400B")));
    // The offsets in the table are worked out for a 1 MB part; another size would make the cases
    // meaningless.
    ASSERT_EQ(flash.size(), 1u << 20);
    // Protection has to be in place before the load, as it decides whether programming succeeds.
    if (c.protect) flash.model().protect(*c.protect);
    const std::string path = dir.write("image.elf", MakeImage(c.spec));
    // The crafted images carry no platform symbol, so none is asked for.
    EXPECT_EQ(Run({"-f", path}, nullptr, kRamSize, &flash), c.code) << c.name << ": " << Text();
    EXPECT_NE(Text().find(c.text), std::string::npos) << c.name << ": " << Text();
    if (c.code != BOOT_OK) {
      EXPECT_TRUE(Text().ends_with("\n" + path + ": invalid executable object file")) << c.name;
    }
    // Looks at the simulated part's own array after the load has ended, so bytes still held back
    // by the driver would show up as missing.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(flash.array()) + c.at, c.holds.size()), c.holds)
        << c.name;
  }
}

// --- Segments that overlap in their target ----------------------------------

constexpr uint32_t kR = 4, kRX = 5, kRW = 6;

// One segment of a layout: linked at `address` (loaded at `paddr` when
// set), `size` file bytes of its own letter, `memsz` when larger.
struct Segment {
  uint32_t address;
  uint32_t size;
  uint32_t flags = kRX;
  std::optional<uint32_t> paddr = std::nullopt;
  uint32_t memsz = 0;
};

ImageSpec LayoutSpec(const std::vector<Segment>& layout) {
  ImageSpec spec;
  for (size_t i = 0; i < layout.size(); ++i)
    spec.segments.emplace_back(layout[i].address, std::string(layout[i].size, static_cast<char>('A' + i)));
  spec.tweak = [layout](fw::Elf32_Ehdr&, std::vector<fw::Elf32_Phdr>& ph, auto&) {
    for (size_t i = 0; i < layout.size(); ++i) {
      ph[i].p_flags = layout[i].flags;
      ph[i].p_paddr = layout[i].paddr.value_or(layout[i].address);
      ph[i].p_memsz = std::max(layout[i].size, layout[i].memsz);
    }
  };
  return spec;
}

bool AllErased(FlashWindow& flash) {
  return std::all_of(flash.array(), flash.array() + flash.size(), [](uint8_t b) { return b == 0xFF; });
}

struct OverlapCase {
  const char* name;
  std::vector<Segment> layout;
  const char* refusal;  // the message, or null when the image loads
};

// Into RAM: segments whose file bytes share a byte of card RAM are refused
// before anything is written, whichever address of that byte they name;
// bytes that only the memory size reserves overwrite nothing.
TEST_F(Boot, RefusesSegmentsThatOverlapInRam) {
  const OverlapCase cases[] = {
      {"adjacent", {{0x80000400, 16}, {0x80000410, 16}}, nullptr},
      {"one byte", {{0x80000400, 16}, {0x8000040F, 16}},
       "\nsegments 0x80000400/16 and 0x8000040f/16 overlap in the RAM"},
      {"inside", {{0x80000400, 64}, {0x80000410, 4}},
       "\nsegments 0x80000400/64 and 0x80000410/4 overlap in the RAM"},
      {"the same place, the later first in memory", {{0x80000410, 4}, {0x80000400, 64}},
       "\nsegments 0x80000410/4 and 0x80000400/64 overlap in the RAM"},
      {"the uncached alias of the same RAM", {{0x80000400, 16}, {0xA0000408, 16}},
       "\nsegments 0x80000400/16 and 0xa0000408/16 overlap in the RAM"},
      {"a load address on the other's bytes", {{0x80000400, 16}, {0x80001000, 16, kRW, 0x80000404}},
       "\nsegments 0x80000400/16 and 0x80000404/16 overlap in the RAM"},
      {"the third on the first", {{0x80000400, 16}, {0x80000800, 16}, {0x8000040C, 8}},
       "\nsegments 0x80000400/16 and 0x8000040c/8 overlap in the RAM"},
      {"memory size over the next one's bytes", {{0x80000400, 16, kRW, {}, 0x100}, {0x80000410, 16}},
       nullptr},
  };
  const TempDir dir;
  for (const OverlapCase& c : cases) {
    const std::string path = dir.write("image.elf", MakeImage(LayoutSpec(c.layout)));
    std::fill(ram_.begin(), ram_.end(), kUntouched);
    if (c.refusal == nullptr) {
      EXPECT_EQ(Run({"-vn", path}, nullptr), BOOT_OK) << c.name << ": " << Text();
      continue;
    }
    EXPECT_EQ(Run({"-v", path}), BOOT_INVALID_IMAGE) << c.name;
    EXPECT_EQ(Text(), "Loading file: " + path + " (elf)\n" + c.refusal + "\n" + path +
                          ": invalid executable object file")
        << c.name;
    // Not a segment, nor the platform check's tables.
    EXPECT_TRUE(Untouched(0, kRamSize)) << c.name;
  }
}

// Into the flash: the read-only segments are placed first, at the PROM
// start unless linked in the PROM area, so a read-only segment linked in
// RAM and listed before code linked at the PROM start would share the
// flash's first bytes with it.
TEST_F(Boot, RefusesSegmentsThatOverlapInTheFlash) {
  const OverlapCase cases[] = {
      {".rodata in RAM before .text at the PROM start", {{0x80010000, 16, kR}, {0xBFC00000, 32, kRX}},
       "\nsegments 0x80010000/16 and 0xbfc00000/32 overlap in the flash"},
      {".text at the PROM start before .rodata in RAM", {{0xBFC00000, 32, kRX}, {0x80010000, 16, kR}},
       nullptr},
      {"data listed first still goes behind the code",
       {{0x80000100, 16, kRW}, {0xBFC00000, 32, kRX}}, nullptr},
      {"data linked into the code in the PROM area", {{0xBFC00000, 32, kRX}, {0xBFC00010, 16, kRW}},
       "\nsegments 0xbfc00000/32 and 0xbfc00010/16 overlap in the flash"},
  };
  const TempDir dir;
  std::vector<std::unique_ptr<FlashWindow>> windows;
  for (const OverlapCase& c : cases) {
    FlashWindow& flash = *windows.emplace_back(std::make_unique<FlashWindow>(FlashPartNamed("29LV400B")));
    const std::string path = dir.write("image.elf", MakeImage(LayoutSpec(c.layout)));
    const int code = Run({"-f", path}, nullptr, kRamSize, &flash);
    if (c.refusal == nullptr) {
      EXPECT_EQ(code, BOOT_OK) << c.name << ": " << Text();
      EXPECT_EQ(Run({"-fc", path}, nullptr, kRamSize, &flash), BOOT_OK) << c.name << ": " << Text();
      continue;
    }
    EXPECT_EQ(code, BOOT_INVALID_IMAGE) << c.name;
    EXPECT_NE(Text().find(std::string(c.refusal) + "\n" + path + ": invalid executable object file"),
              std::string::npos)
        << c.name << ": " << Text();
    EXPECT_TRUE(AllErased(flash)) << c.name;
    EXPECT_TRUE(Untouched(0, kRamSize)) << c.name;
  }
}

// Random layouts, many of them overlapping: an image is either refused with
// nothing written, or every segment's bytes are found where it was placed
// (in RAM at its address, in the flash by the verification).
TEST_F(Boot, ARandomLayoutIsRefusedOrLandsWhole) {
  std::mt19937 random(20261230);
  const auto pick = [&](uint32_t below) { return static_cast<uint32_t>(random() % below); };
  const uint32_t kFlags[] = {kR, kRX, kRW};
  const TempDir dir;
  int refused[2] = {0, 0}, loaded[2] = {0, 0};
  for (int round = 0; round < 120; ++round) {
    const bool flashing = round % 2 == 1;
    std::vector<Segment> layout(2 + pick(3));
    for (Segment& segment : layout) {
      const uint32_t base = flashing && pick(2) == 0 ? 0xBFC00000 : 0x80000400;
      segment = {base + 8 * pick(24), 1 + pick(64), kFlags[pick(3)]};
    }
    const std::string image = MakeImage(LayoutSpec(layout));
    const std::string path = dir.write("image.elf", image);
    std::fill(ram_.begin(), ram_.end(), kUntouched);
    FlashWindow flash(FlashPartNamed("29LV400B"));
    const std::vector<std::string> options = {flashing ? "-fn" : "-n", path};
    const int code = Run(options, nullptr, kRamSize, flashing ? &flash : nullptr);
    const std::string what = std::to_string(round) + ": " + Text();
    if (code == BOOT_INVALID_IMAGE) {
      ++refused[flashing];
      EXPECT_NE(Text().find(flashing ? "overlap in the flash" : "overlap in the RAM"), std::string::npos)
          << what;
      EXPECT_TRUE(Untouched(0, kRamSize)) << what;
      if (flashing) {
        EXPECT_TRUE(AllErased(flash)) << what;
      }
      continue;
    }
    ASSERT_EQ(code, BOOT_OK) << what;
    ++loaded[flashing];
    if (flashing) {
      EXPECT_EQ(Run({"-fcn", path}, nullptr, kRamSize, &flash), BOOT_OK) << what << Text();
      continue;
    }
    for (const fw::Elf32_Phdr& ph : ProgramHeaders(image))
      EXPECT_EQ(Ram(ph.p_paddr & fw::kPhysicalMask, ph.p_filesz), image.substr(ph.p_offset, ph.p_filesz))
          << what;
  }
  // The layouts exercise both outcomes in both modes.
  for (int mode : {0, 1}) {
    EXPECT_GT(refused[mode], 0) << mode;
    EXPECT_GT(loaded[mode], 0) << mode;
  }
}

// --- The table area ----------------------------------------------------------

class TableArea : public ::testing::Test {
 protected:
  // Puts the loader into the state gettable works from: an open image, a RAM window, the table
  // area starting at the top of RAM, and no segment loaded yet. The text must begin empty because
  // messages are appended to it.
  TableArea() : ram_(kRam, 0) {
    file_ = std::fopen(dir_.write("tables", std::string(kTable, '\x42')).c_str(), "rb");
    fw::loader.image = file_;
    fw::loader.pDest = ram_.data();
    fw::loader.ramsize = kRam;
    fw::loader.tablebase = kRam;
    fw::loader.dl_maxaddr = 0;
    MsgBuffer = text_;
    text_[0] = '\0';
  }
  // The loader and MsgBuffer are globals that point into this object, so they are cleared before
  // the members go away; otherwise a later test could use dangling pointers.
  ~TableArea() override {
    fw::loader = {};
    MsgBuffer = nullptr;
    std::fclose(file_);
  }

  static constexpr uint32_t kRam = 16 << 20;
  static constexpr uint32_t kTable = 4000;
  TempDir dir_;
  std::vector<char> ram_;
  std::FILE* file_;
  char text_[VARIX_MSGBUFFER_SIZE];
};

TEST_F(TableArea, TheFirstTableEndsAtTheTopOfRam) {
  char* table = fw::gettable(0, kTable, "symbol");
  // 16 MB is 0x1000000 and 4000 is 0xFA0, which gives 0xFFF060, already a multiple of 8. The next
  // table of 8 bytes then starts at 0xFFF058.
  ASSERT_EQ(table, ram_.data() + 0xFFF060);
  EXPECT_EQ(std::string(table, kTable), std::string(kTable, '\x42'));
  EXPECT_EQ(fw::loader.tablebase, 0xFFF060u);
  EXPECT_EQ(fw::gettable(0, 8, "string"), ram_.data() + 0xFFF058);
}

TEST_F(TableArea, ATableThatWouldReachTheSegmentsIsRefused) {
  // The highest loaded address corresponds to offset 0xFFF100, which is above the table's start at
  // 0xFFF060, so the two would overlap by 0xA0 bytes.
  fw::loader.dl_maxaddr = 0x80FFF100;
  EXPECT_EQ(fw::gettable(0, kTable, "symbol"), nullptr);
  EXPECT_STREQ(text_, "\nnot enough memory for symbol table [0xfff060 - 0xfff100]");
  // A refusal leaves the table area as it was, so no space is lost to a table that was not stored.
  EXPECT_EQ(fw::loader.tablebase, kRam);
}

TEST_F(TableArea, ATableBeyondTheRamWindowIsRefused) {
  // Flashing with a flash bank larger than the RAM: the area starts above it.
  fw::loader.tablebase = 2 * kRam;
  // The table would start at 32 MB - 4000, far behind the 16 MB window, and reading it in would
  // write outside ram_.
  EXPECT_EQ(fw::gettable(0, kTable, "string"), nullptr);
  EXPECT_EQ(std::string(text_).rfind("\nnot enough memory for string table", 0), 0u);
}

TEST_F(TableArea, AShortReadIsReported) {
  // The file is 4000 bytes long, so from offset 100 only 3900 are left for a request of 4000.
  EXPECT_EQ(fw::gettable(100, kTable, "string"), nullptr);
  EXPECT_STREQ(text_, "\ncannot read string table");
}

// --- Message buffer ----------------------------------------------------------

TEST(MessageBuffer, NeverGrowsPastItsSize) {
  // The 16 extra '#' bytes act as a guard behind the buffer's official end: a single byte written
  // too far changes them. The first byte is cleared because new text is appended to what is there.
  std::vector<char> buffer(VARIX_MSGBUFFER_SIZE + 16, '#');
  buffer[0] = '\0';
  MsgBuffer = buffer.data();
  const std::string line(1000, 'm');
  for (int i = 0; i < 40; ++i) fprintf_(stdout, "%s", line.c_str());
  // Arrives when the buffer is already full, so this second way of writing has to respect the
  // limit too.
  _perror("more");
  MsgBuffer = nullptr;
  // The buffer fills up to its last byte, which stays the NUL. This needs the 40 lines of 1000
  // characters to exceed the buffer size.
  EXPECT_EQ(std::strlen(buffer.data()), VARIX_MSGBUFFER_SIZE - 1u);
  EXPECT_EQ(std::string(buffer.data() + VARIX_MSGBUFFER_SIZE, 16), std::string(16, '#'));
}

// The formatted text is 14 + 400 + 1 = 415 characters long and must arrive uncut, so a single
// message with a long path is not shortened.
TEST(MessageBuffer, KeepsLongTextsWhole) {
  std::vector<char> buffer(VARIX_MSGBUFFER_SIZE, '\0');
  MsgBuffer = buffer.data();
  const std::string name(400, 'n');
  fprintf_(stdout, "Loading file: %s ", name.c_str());
  MsgBuffer = nullptr;
  EXPECT_EQ(std::string(buffer.data()), "Loading file: " + name + " ");
}

}  // namespace

// The boot command: the image load export that picks a card's windows, and PCIBoot and com_boot, which parse
// the command line, open the image and run the loader.
#include "firmware/boot.h"

#include <fcntl.h>
#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "card/quorio.h"
#include "firmware/from/flashdev.h"

using namespace varix::firmware;

namespace varix::firmware {

LoaderState loader;

}  // namespace varix::firmware

namespace {

// The result of the last load, for PCIBootGetEP: read on any thread.
std::atomic<int32_t> EntryPointer{0};

// The description of the flash that the last flashing boot command found.
flashinfo info;

constexpr const char* kOptionString = "sbeatifnyvwco:";

struct Option {
  char letter;
  int flag;
};

// The options that set a flag bit; 'o' takes an argument and counts as an
// error.
constexpr Option kOptions[] = {
    {'s', 0x1},  {'b', 0x2},  {'e', 0x4},   {'a', 0x8},   {'t', 0x10},  {'i', 0x20},
    {'v', 0x40}, {'f', kFlagFlash}, {'n', kFlagNoSymbols}, {'y', kFlagSymbolsOnly},
    {'w', 0x400}, {'c', kFlagVerify},
};

int OptionFlag(int letter) {
  for (const Option& option : kOptions)
    if (option.letter == letter) return option.flag;
  return 0;
}

// File names are held in a 256-byte buffer.
constexpr size_t kMaxFileName = 255;

// The image file: a regular file opened for reading. The open does not
// block, so that a FIFO in the file's place cannot hang the boot command.
struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using ImageFile = std::unique_ptr<std::FILE, FileCloser>;

ImageFile OpenImage(const char* path) {
  const int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat info;
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    return nullptr;
  }
  std::FILE* file = ::fdopen(fd, "rb");
  if (file == nullptr) ::close(fd);
  return ImageFile(file);
}

// Appends the description of the flash: its name, then one line a field,
// the field's name padded to eight places ("\n    size    = 0x100000").
void DescribeFlash(const flashinfo& flash) {
  const struct {
    const char* name;
    uint32_t value;
  } fields[] = {
      {"base", flash.base},   {"size", flash.size},         {"mapbase", flash.mapbase},
      {"unit", flash.unit},   {"maxssize", flash.maxssize}, {"soffs", flash.soffs},
      {"ssize", flash.ssize}, {"sprot", static_cast<uint32_t>(flash.sprot)},
  };
  _perror("\nFlash-Infos:");
  fprintf_(stdout, "\n    name    = %.*s", static_cast<int>(sizeof flash.name), flash.name);
  for (const auto& field : fields) fprintf_(stdout, "\n    %-8s= 0x%x", field.name, field.value);
  _perror("\n");
}

// The code and text of a failed load.
struct LoadFailure {
  int32_t result;
  int code;
  const char* format;
};

constexpr LoadFailure kLoadFailures[] = {
    {kNotElf, BOOT_NOT_ELF, "%s: boot failed\n"},
    {kInvalidImage, BOOT_INVALID_IMAGE, "\n%s: invalid executable object file"},
    {kNoPlatformSymbol, BOOT_INVALID_PLATFORM, "\n%s: invalid platform\n"},
    {kVerifyDifferences, BOOT_VERIFY_ERRORS, "\n%s: verify errors\n"},
};

// The command line is a program's: `argc` words, none of them null.
bool WellFormed(int argc, char** argv) {
  if (argc < 0 || (argc > 0 && argv == nullptr)) return false;
  return std::none_of(argv, argv + argc, [](const char* word) { return word == nullptr; });
}

// Whether a word of the command line names the boot monitor's own image,
// which is loaded without the platform check.
bool NamesMonitorImage(int argc, char** argv) {
  constexpr std::string_view kMonitorImage = "pmon.elf";
  if (!WellFormed(argc, argv)) return false;
  return std::any_of(argv, argv + argc, [&](const char* word) {
    std::string lower(word);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower.find(kMonitorImage) != std::string::npos;
  });
}

// Where a card of each bridge is loaded: its flash and RAM windows (the
// flash is mapped first) and the symbol its images must define.
struct BoardWindows {
  PCIBRIDGETYPE bridge;
  int flash_device;
  int ram_device;
  const char* platform_symbol;
};

constexpr BoardWindows kBoardWindows[] = {
    {GT64115Bridge, GT64115NdxFLASH, GT64115NdxSCS0, "InitGTDeviceParameters"},
    {TX49Bridge, TX49Ndx16M, TX49Ndx16M, "InitTXDeviceParameters"},
};

}  // namespace

int qv_ElfFileLoad(int CardNr, int Argc, char** pArgv, char* pMsgBuffer) {
  const bool monitor_image = NamesMonitorImage(Argc, pArgv);
  PciCard* card = CardObject(CardNr);
  if (card == nullptr) return BOOT_NO_WINDOW;
  const PCIBRIDGETYPE bridge = card->GetPciBridgeType();
  const auto board = std::find_if(std::begin(kBoardWindows), std::end(kBoardWindows),
                                  [&](const BoardWindows& b) { return b.bridge == bridge; });
  if (board == std::end(kBoardWindows)) return BOOT_NO_WINDOW;

  void* flash = nullptr;
  void* ram = nullptr;
  card->MapPhysMem(board->flash_device, &flash);
  card->MapPhysMem(board->ram_device, &ram);
  if (flash == nullptr || ram == nullptr) return BOOT_NO_WINDOW;
  const auto ram_size = static_cast<int>(card->GetBankSize(board->ram_device));
  const auto flash_size = static_cast<int>(card->GetBankSize(board->flash_device));
  return PCIBoot(Argc, pArgv, pMsgBuffer, ram, flash, ram_size, flash_size,
                 monitor_image ? nullptr : board->platform_symbol);
}

int PCIBoot(int argc, char** argv, char* pMsgBuffer, void* pDestination, void* FlashBaseAddress,
            int BankSizeRam, int BankSizeFlash, const char* CheckSymbol) {
  const auto lock = HoldBootAndFlash();
  MsgBuffer = pMsgBuffer;
  if (MsgBuffer != nullptr) MsgBuffer[0] = '\0';
  loader.pDest = static_cast<char*>(pDestination);
  if (loader.pDest == nullptr) {
    // Nothing can be loaded: the code of a window that does not map.
    _perror("\nError in PCIBoot (pDest = NULL)!");
    return BOOT_NO_WINDOW;
  }
  loader.ramsize = static_cast<uint32_t>(std::max(BankSizeRam, 0));
  loader.flashsize = 0;
  loader.promlimit = 0x20000000;
  loader.dl_maxaddr = 0;
  loader.req_top = 0;
  loader.offs_top = 0;
  loader.last_flags = 0;
  return com_boot(FlashBaseAddress, argc, argv, BankSizeRam, BankSizeFlash, CheckSymbol);
}

int com_boot(void* FlashBaseAddress, int argc, char** argv, int BankSizeRam, int BankSizeFlash,
             const char* CheckSymbol) {
  int flags = 0;
  int errors = 0;
  loader.memorysize = BankSizeRam;
  // getopt would read through a null word.
  if (!WellFormed(argc, argv)) return BOOT_BAD_COMMAND_LINE;
  // 0 makes glibc's getopt start afresh, its inner scanning position too.
  // Its globals are the process's: PCIBoot's lock keeps the library to one
  // parse at a time.
  optind = 0;
  for (int letter; (letter = getopt(argc, argv, kOptionString)) != -1;) {
    if (const int flag = OptionFlag(letter)) {
      flags |= flag;
      if (flag == kFlagFlash) loader.memorysize = BankSizeFlash;
    } else {
      ++errors;
    }
  }
  if (errors != 0 || optind < argc - 1) return BOOT_BAD_COMMAND_LINE;

  const char* name = optind < argc && argv[optind][0] != '\0' ? argv[optind] : std::getenv("bootfile");
  if (name == nullptr) {
    _perror("\nmissing file name and $bootfile not set");
    return BOOT_NO_FILE_NAME;
  }
  // A longer name is not cut to a shorter one: it names no file to open.
  const ImageFile image = std::strlen(name) <= kMaxFileName ? OpenImage(name) : nullptr;
  if (image == nullptr) {
    _perror(name);
    return BOOT_CANNOT_OPEN;
  }

  loader.image = image.get();
  loader.bootseg = 0;
  loader.tablebase = static_cast<uint32_t>(loader.memorysize);
  loader.VerifyErrors = 0;

  if (flags & kFlagFlash) {
    info = {};
    if (GetFlashCookie(FlashBaseAddress, &info) == 0) {
      _perror("\nNo flash on this target!");
      return BOOT_NO_FLASH;
    }
    if (info.size == 0) {
      _perror("\nInvalid flash size!");
      return BOOT_INVALID_FLASH_SIZE;
    }
    DescribeFlash(info);
    loader.flashsize = info.size;
    flags |= kFlagNoSymbols;
  }

  fprintf_(stdout, "Loading file: %s ", name);
  char header[sizeof(Elf32_Ehdr)];
  int n = 0;
  int32_t entry = kNotElf;
  for (const Loader* load = loaders; *load != nullptr; ++load) {
    entry = (*load)(header, &n, flags, CheckSymbol);
    if (entry != kNotElf) break;
  }
  EntryPointer.store(entry, std::memory_order_relaxed);
  loader.image = nullptr;

  for (const LoadFailure& failure : kLoadFailures) {
    if (entry == failure.result) {
      fprintf_(stdout, failure.format, name);
      return failure.code;
    }
  }
  if ((flags & (kFlagFlash | kFlagSymbolsOnly)) == 0)
    fprintf_(stdout, "\nEntry address is %08x\n", static_cast<uint32_t>(entry));
  return BOOT_OK;
}

uint32_t PCIBootGetEP() {
  const auto entry = static_cast<uint32_t>(EntryPointer.load(std::memory_order_relaxed));
  // The unmapped segments 0x80000000 to 0xBFFFFFFF: top bits 100 or 101.
  const uint32_t top = entry >> 29;
  return top == 0b100 || top == 0b101 ? entry : 0;
}

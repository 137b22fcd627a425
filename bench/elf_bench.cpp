// ElfLoad: the boot command's ELF loader (PCIBoot) placing a 1-MB image
// into a card RAM window of host memory, against reading the same file and
// copying its segment bytes to the same place.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench_support.h"
#include "firmware/boot.h"
#include "firmware/elf.h"
#include "varix/boot.h"

namespace varix::bench {
namespace {

namespace fw = varix::firmware;

constexpr uint32_t kRamSize = 4 << 20;
constexpr uint32_t kSegmentSize = 1 << 20;
constexpr uint32_t kSegmentOffset = 4096;  // in the file
constexpr uint32_t kLoadAddress = 0x80010000;
constexpr uint32_t kPhysicalMask = 0x1FFFFFFF;

// A little-endian MIPS executable with one loadable segment of
// kSegmentSize bytes at kLoadAddress, and no section headers.
class Image {
 public:
  Image() {
    char name[] = "/tmp/varix_bench_XXXXXX";
    const int fd = mkstemp(name);
    if (fd < 0) std::abort();
    path_ = name;
    std::vector<uint8_t> file(kSegmentOffset + kSegmentSize);
    fw::Elf32_Ehdr eh{};
    std::memcpy(eh.e_ident, fw::elf::kMagic, sizeof fw::elf::kMagic);
    eh.e_ident[fw::elf::kClass] = fw::elf::kClass32;
    eh.e_ident[fw::elf::kData] = fw::elf::kLittleEndian;
    eh.e_ident[fw::elf::kVersion] = fw::elf::kCurrentVersion;
    eh.e_type = 2;  // executable
    eh.e_machine = fw::elf::kMachineMips;
    eh.e_version = 1;
    eh.e_entry = kLoadAddress;
    eh.e_phoff = sizeof eh;
    eh.e_ehsize = sizeof eh;
    eh.e_phentsize = sizeof(fw::Elf32_Phdr);
    eh.e_phnum = 1;
    fw::Elf32_Phdr ph{};
    ph.p_type = fw::elf::kLoadable;
    ph.p_offset = kSegmentOffset;
    ph.p_vaddr = kLoadAddress;
    ph.p_paddr = kLoadAddress;
    ph.p_filesz = kSegmentSize;
    ph.p_memsz = kSegmentSize;
    ph.p_flags = fw::elf::kExecutable | fw::elf::kReadable;
    ph.p_align = 4096;
    std::memcpy(file.data(), &eh, sizeof eh);
    std::memcpy(file.data() + sizeof eh, &ph, sizeof ph);
    for (uint32_t i = 0; i < kSegmentSize; ++i) file[kSegmentOffset + i] = static_cast<uint8_t>(i * 31);
    if (write(fd, file.data(), file.size()) != static_cast<ssize_t>(file.size())) std::abort();
    close(fd);
  }
  ~Image() { unlink(path_.c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The floor: the file read whole, the segment's bytes copied into RAM.
void ReadAndCopy(const std::string& path, uint8_t* ram) {
  FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) std::abort();
  std::vector<uint8_t> bytes(kSegmentOffset + kSegmentSize);
  if (std::fread(bytes.data(), 1, bytes.size(), file) != bytes.size()) std::abort();
  std::fclose(file);
  std::memcpy(ram + (kLoadAddress & kPhysicalMask), bytes.data() + kSegmentOffset, kSegmentSize);
}

void ElfLoad(benchmark::State& state) {
  const Image image;
  std::vector<uint8_t> ram(kRamSize);
  std::vector<char> text(VARIX_MSGBUFFER_SIZE);
  std::string command = "PCIBOOT", flags = "-n", path = image.path();
  char* argv[] = {command.data(), flags.data(), path.data(), nullptr};
  Samples load, copy;
  for (auto _ : state) {
    Clock::time_point start = Clock::now();
    ReadAndCopy(image.path(), ram.data());
    copy.Add(SecondsSince(start));
    start = Clock::now();
    if (PCIBoot(3, argv, text.data(), ram.data(), nullptr, kRamSize, 0, nullptr) != BOOT_OK) {
      state.SkipWithError(text.data());
      return;
    }
    const double seconds = SecondsSince(start);
    load.Add(seconds);
    state.SetIterationTime(seconds);
  }
  ReportAgainstFloor(state, "load", load, "read_copy", copy);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kSegmentSize);
}

BENCHMARK(ElfLoad)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace varix::bench

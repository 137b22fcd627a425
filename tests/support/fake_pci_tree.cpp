/*
 * Builds a directory tree of ordinary files that stand for PCI devices, and plays the far end of
 * their interrupt nodes over Unix sockets. A device has to be added before its files can be poked,
 * mapped or bound to a node, since those steps work on paths the adding creates. Writes through a
 * shared mapping, direct pokes and the code under test all meet in the same files, which is how
 * state passes between them. Set-up failures mostly throw, while waits on a node report a timeout
 * as false.
 */
#include "fake_pci_tree.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "hw/registers.h"

namespace varix::test {

namespace {

constexpr uint64_t K = 1024;
constexpr uint64_t M = 1024 * K;
// The flags column of `resource`: memory or I/O, as the kernel writes it.
constexpr uint64_t kMemoryFlags = 0x00040200;
constexpr uint64_t kIoFlags = 0x00040101;

// The text comes from errno at the time of the call, so call this straight after the system call
// it judges.
void Check(bool ok, const std::string& what) {
  if (!ok) throw std::runtime_error(what + ": " + std::strerror(errno));
}

// Writes `bytes` at `offset` of the file at `path`.
void Poke(const std::string& path, uint64_t offset, const void* bytes, size_t count) {
  // Without O_CREAT the file must already exist, so a wrong BAR number throws instead of leaving a
  // stray file.
  const int fd = ::open(path.c_str(), O_WRONLY);
  Check(fd >= 0, path);
  Check(::pwrite(fd, bytes, count, static_cast<off_t>(offset)) == static_cast<ssize_t>(count),
        path);
  ::close(fd);
}

void Poke32(const std::string& path, uint64_t offset, uint32_t value) {
  Poke(path, offset, &value, sizeof value);
}

}  // namespace

FakeUioNode::FakeUioNode(std::string path) : path_(std::move(path)) {
  listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  Check(listener_ >= 0, "socket");
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Strictly less, because the copy below takes size() + 1 bytes to include the terminating zero.
  Check(path_.size() < sizeof address.sun_path, path_);
  std::memcpy(address.sun_path, path_.c_str(), path_.size() + 1);
  Check(::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0, path_);
  // Listening from construction lets a connect succeed before the test calls Accept(); the
  // connection waits in the backlog.
  Check(::listen(listener_, 4) == 0, path_);
}

FakeUioNode::~FakeUioNode() {
  if (peer_ >= 0) ::close(peer_);
  ::close(listener_);
}

// Takes one connection and keeps it: later calls return true at once, and a second opening of the
// node is never picked up. The poll bounds the wait, as accept4 alone would block forever.
bool FakeUioNode::Accept() {
  if (peer_ >= 0) return true;
  pollfd fd{listener_, POLLIN, 0};
  if (::poll(&fd, 1, 5000) != 1) return false;
  peer_ = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
  return peer_ >= 0;
}

void FakeUioNode::Interrupt(uint32_t count) {
  Check(Accept() && ::write(peer_, &count, sizeof count) == sizeof count, path_);
}

// `ms` limits only the wait for the word; a first call may spend up to 5 s more in Accept(). A
// closed peer also ends the poll, but then read gives 0 bytes and the result is false.
bool FakeUioNode::Written(uint32_t* word, int ms) {
  if (!Accept()) return false;
  pollfd fd{peer_, POLLIN, 0};
  return ::poll(&fd, 1, ms) == 1 && ::read(peer_, word, sizeof *word) == sizeof *word;
}

// Reads and discards pending words until end of stream, so check wanted words with Written()
// first. Each word restarts the 5 s wait.
bool FakeUioNode::Closed() {
  if (!Accept()) return false;
  pollfd fd{peer_, POLLIN, 0};
  uint32_t word = 0;
  while (::poll(&fd, 1, 5000) == 1) {
    if (::read(peer_, &word, sizeof word) <= 0) return true;
  }
  return false;
}

FakePciTree::FakePciTree()
    : sysfs_(dir_.file("sys")),
      dev_(dir_.file("dev")),
      kit_("VARIX_KIT", "linux"),
      sysfs_env_("VARIX_SYSFS", sysfs_),
      dev_env_("VARIX_DEV", dev_) {
  // The symlinks of AddDevice and the sockets of BindUio need these parents to exist.
  std::filesystem::create_directories(sysfs_ + "/bus/pci/devices");
  std::filesystem::create_directories(sysfs_ + "/devices/pci0000:00");
  std::filesystem::create_directories(dev_);
}

// Pointers handed out by Map() become invalid here.
FakePciTree::~FakePciTree() {
  for (const Mapped& map : maps_) ::munmap(map.base, map.length);
}

std::string FakePciTree::DeviceFile(const std::string& name, const std::string& file) const {
  return sysfs_ + "/devices/pci0000:00/" + name + "/" + file;
}

std::string FakePciTree::AddDevice(uint32_t bus, uint32_t slot, const KSPciBusData& header,
                                   const std::array<FakeBar, 6>& bars) {
  char name[16];
  std::snprintf(name, sizeof name, "0000:%02x:%02x.0", bus, slot);
  const std::string dir = sysfs_ + "/devices/pci0000:00/" + name;
  std::filesystem::create_directories(dir);
  // The target is relative to the link's own directory: three levels up from bus/pci/devices is
  // the sysfs root. A second device at the same bus and slot throws here, as the link exists.
  std::filesystem::create_directory_symlink("../../../devices/pci0000:00/" + std::string(name),
                                            sysfs_ + "/bus/pci/devices/" + name);
  dir_.write("sys/devices/pci0000:00/" + std::string(name) + "/config",
             std::string_view(reinterpret_cast<const char*>(&header), sizeof header));
  std::string resource;
  // Six BARs and a seventh line, the expansion ROM's place in the kernel's file, which stays all
  // zero.
  for (size_t i = 0; i < 7; ++i) {
    const FakeBar bar = i < bars.size() ? bars[i] : FakeBar{};
    char line[64];
    // The end column is inclusive: 16 MB at 0xE0000000 ends at 0xE0FFFFFF. An unused BAR prints
    // three zeros.
    std::snprintf(line, sizeof line, "0x%016llx 0x%016llx 0x%016llx\n",
                  static_cast<unsigned long long>(bar.size != 0 ? bar.start : 0),
                  static_cast<unsigned long long>(bar.size != 0 ? bar.start + bar.size - 1 : 0),
                  static_cast<unsigned long long>(bar.size == 0 ? 0
                                                  : bar.io      ? kIoFlags
                                                                : kMemoryFlags));
    resource += line;
    if (i < bars.size() && bar.size != 0) {
      const std::string path = dir + "/resource" + std::to_string(i);
      const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
      // Growing the empty file makes the whole range read as zero until something is poked.
      Check(fd >= 0 && ::ftruncate(fd, static_cast<off_t>(bar.size)) == 0, path);
      ::close(fd);
    }
  }
  dir_.write("sys/devices/pci0000:00/" + std::string(name) + "/resource", resource);
  return name;
}

std::string FakePciTree::AddCard(Bridge bridge, uint32_t bus, uint32_t slot, uint64_t base,
                                 uint32_t ports) {
  const bool gt = bridge == Bridge::Gt64115;
  KSPciBusData header{};
  // The id holds the vendor in its low 16 bits and the device in its high 16.
  const uint32_t id = gt ? VARIX_PCI_ID_GT64115 : VARIX_PCI_ID_TX49;
  header.vendorID = static_cast<uint16_t>(id);
  header.deviceID = static_cast<uint16_t>(id >> 16);
  header.command = 0x0007;
  header.status = 0x0280;
  header.revisionID = 1;
  header.baseClass = 6;
  header.subClass = gt ? 0 : 0x80;
  header.subVendorID = VARIX_PCI_SUBVENDOR;
  header.subSystemID = gt ? 0x0110 : 0x0120;
  header.interruptLine = static_cast<uint8_t>(16 + slot);
  header.interruptPin = 1;
  std::array<FakeBar, 6> bars{};
  if (gt) {
    bars = {FakeBar{base, 16 * M},   {base + 16 * M, 8 * M}, {base + 32 * M, 32 * M},
            {base + 64 * M, 16 * M}, {base + 80 * M, 4 * K}, {ports, 256, true}};
  } else {
    bars = {FakeBar{}, {}, {base, 16 * M}, {}, {base + 16 * M, 1 * M}, {ports, 256, true}};
  }
  for (size_t i = 0; i < bars.size(); ++i) {
    if (bars[i].size != 0) {
      // Bit 0 marks an I/O BAR in configuration space, so ports at 0xE000 are stored as 0xE001;
      // `bars` keeps the plain address for the resource file.
      header.pBaseAddresses[i] = static_cast<uint32_t>(bars[i].start) | (bars[i].io ? 1 : 0);
    }
  }
  const std::string name = AddDevice(bus, slot, header, bars);
  if (gt) {
    const std::string registers = DeviceFile(name, "resource4");
    // Each bank size is written as the size less 0x1000: 4 MB becomes 0x3FF000.
    Poke32(registers, gt64115::kBankSize0 + 0, 4 * M - 0x1000);
    Poke32(registers, gt64115::kBankSize0 + 8, 32 * M - 0x1000);
    Poke32(registers, gt64115::kBankSize0 + 12, 16 * M - 0x1000);
    const uint8_t board_type = 15;  // a board with 4 MB of RAM
    Poke(DeviceFile(name, "resource2"), 4 * M + 40, &board_type, 1);
  } else {
    const uint8_t bank = 2;  // the mailbox at the start of RAM
    Poke(DeviceFile(name, "resource5"), tx49::kBankRegister, &bank, 1);
  }
  return name;
}

FakeUioNode& FakePciTree::BindUio(const std::string& name, int n) {
  const std::string node = "uio" + std::to_string(n);
  std::filesystem::create_directories(DeviceFile(name, "uio/" + node));
  // Held by pointer so that the returned reference survives growth of the vector when more nodes
  // are bound.
  nodes_.push_back(std::make_unique<FakeUioNode>(dev_ + "/" + node));
  return *nodes_.back();
}

char* FakePciTree::Map(const std::string& name, int bar) {
  const std::string path = DeviceFile(name, "resource" + std::to_string(bar));
  const int fd = ::open(path.c_str(), O_RDWR);
  Check(fd >= 0, path);
  struct stat st {};
  Check(::fstat(fd, &st) == 0, path);
  // MAP_SHARED makes writes visible to every other shared mapping of the file, and the mapping
  // outlives the descriptor closed below.
  void* base =
      ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  ::close(fd);
  Check(base != MAP_FAILED, path);
  maps_.push_back({base, static_cast<size_t>(st.st_size)});
  return static_cast<char*>(base);
}

// Reads the file afresh, so later changes to the configuration show. Bytes a missing or short file
// does not supply stay zero.
KSPciBusData FakePciTree::Header(const std::string& name) const {
  KSPciBusData header{};
  std::ifstream file(DeviceFile(name, "config"), std::ios::binary);
  file.read(reinterpret_cast<char*>(&header), sizeof header);
  return header;
}

}  // namespace varix::test

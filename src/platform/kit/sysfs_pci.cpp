#include "platform/kit/sysfs_pci.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "platform/kit/backend.h"

namespace varix::kit {

namespace {

// The flags column of `resource` (the kernel's IORESOURCE_IO and _MEM).
constexpr uint64_t kResourceIo = 0x100;
constexpr uint64_t kResourceMemory = 0x200;

constexpr const char* kHeaderRight =
    "reading the whole 256-byte header needs root (CAP_SYS_ADMIN); other users see 64 bytes";
constexpr const char* kConfigWriteRight = "writing the configuration space needs root";

// Closes a descriptor at the end of its scope.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

Error OpenConfig(const std::string& path, int flags, const char* needs, int* fd) {
  *fd = ::open(path.c_str(), flags | O_CLOEXEC);
  if (*fd >= 0) return KS_OK;
  // An absent device is the common answer of a bus scan: no note for it.
  if (errno == ENOENT || errno == ENOTDIR) return KSERROR_DEVICE_NOT_FOUND;
  return HostRefused(errno, path, needs);
}

// A transfer that moved fewer bytes than asked: the header is not padded,
// the file and what it needs are named.
Error Short(const std::string& path, ssize_t moved, size_t wanted, const char* needs) {
  if (moved < 0) return HostRefused(errno, path, needs);
  Note(path + ": " + std::to_string(moved) + " of " + std::to_string(wanted) + " bytes; " + needs);
  return KSERROR_NOT_PERMITTED;
}

}  // namespace

Error HostRefused(int error, const std::string& path, const std::string& needs) {
  switch (error) {
    case ENOENT:
    case ENOTDIR:
    case ENODEV:
    case ENXIO:
      Note(path + ": not there (" + std::strerror(error) + "): the device has gone");
      return KSERROR_DEVICE_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EROFS:
      Note(path + ": " + std::strerror(error) + ": " + needs);
      return KSERROR_NOT_PERMITTED;
    default:
      Note(path + ": " + std::strerror(error));
      return KSERROR_SYSTEM;
  }
}

std::string SysfsPci::Name(uint32_t bus, uint32_t device, uint32_t function) {
  char name[16];
  std::snprintf(name, sizeof name, "0000:%02x:%02x.%x", bus & 0xFF, device & 0x1F, function & 7);
  return name;
}

std::vector<std::string> SysfsPci::Devices() const {
  std::vector<std::string> names;
  DIR* dir = ::opendir(devices_.c_str());
  if (dir == nullptr) return names;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] != '.') names.emplace_back(entry->d_name);
  }
  ::closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

Error SysfsPci::ReadHeader(const std::string& name, KSPciBusData* header) const {
  const std::string path = Path(name, "config");
  int raw = -1;
  if (Error error = OpenConfig(path, O_RDONLY, kHeaderRight, &raw); error != KS_OK) return error;
  const Fd fd(raw);
  KSPciBusData read{};
  const ssize_t n = ::pread(fd.get(), &read, sizeof read, 0);
  if (n != static_cast<ssize_t>(sizeof read)) return Short(path, n, sizeof read, kHeaderRight);
  *header = read;
  return KS_OK;
}

Error SysfsPci::WriteHeader(const std::string& name, const KSPciBusData& header) const {
  const std::string path = Path(name, "config");
  int raw = -1;
  if (Error error = OpenConfig(path, O_WRONLY, kConfigWriteRight, &raw); error != KS_OK)
    return error;
  const Fd fd(raw);
  const ssize_t n = ::pwrite(fd.get(), &header, sizeof header, 0);
  if (n != static_cast<ssize_t>(sizeof header))
    return Short(path, n, sizeof header, kConfigWriteRight);
  return KS_OK;
}

Error SysfsPci::ReadConfig(const std::string& name, uint32_t offset, unsigned width,
                           uint32_t* value) const {
  const std::string path = Path(name, "config");
  int raw = -1;
  if (Error error = OpenConfig(path, O_RDONLY, kHeaderRight, &raw); error != KS_OK) return error;
  const Fd fd(raw);
  uint32_t read = 0;  // little-endian, as the bus delivers it
  const ssize_t n = ::pread(fd.get(), &read, width, offset);
  if (n != static_cast<ssize_t>(width)) return Short(path, n, width, kHeaderRight);
  *value = read;
  return KS_OK;
}

Error SysfsPci::WriteConfig(const std::string& name, uint32_t offset, unsigned width,
                            uint32_t value) const {
  const std::string path = Path(name, "config");
  int raw = -1;
  if (Error error = OpenConfig(path, O_WRONLY, kConfigWriteRight, &raw); error != KS_OK)
    return error;
  const Fd fd(raw);
  const ssize_t n = ::pwrite(fd.get(), &value, width, offset);
  if (n != static_cast<ssize_t>(width)) return Short(path, n, width, kConfigWriteRight);
  return KS_OK;
}

std::array<BarRange, 6> SysfsPci::Bars(const std::string& name) const {
  std::array<BarRange, 6> bars{};
  FILE* file = std::fopen(Path(name, "resource").c_str(), "re");
  if (file == nullptr) return bars;
  for (BarRange& bar : bars) {
    uint64_t start = 0, end = 0, flags = 0;
    if (std::fscanf(file, "%" SCNx64 " %" SCNx64 " %" SCNx64, &start, &end, &flags) != 3) break;
    if (end < start || (start == 0 && end == 0)) continue;
    bar = {start, end, (flags & kResourceMemory) != 0, (flags & kResourceIo) != 0};
  }
  std::fclose(file);
  return bars;
}

Error SysfsPci::OpenReadWrite(const std::string& name, const std::string& file, int* fd) const {
  const std::string path = Path(name, file);
  *fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (*fd >= 0) return KS_OK;
  return HostRefused(errno, path,
                     "it needs read and write right: root, or the group that varix-bind "
                     "gives the card's files");
}

}  // namespace varix::kit

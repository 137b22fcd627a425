// Views of named mappings that another process publishes: with all access
// when this process may write the object, else for reading.

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <string_view>

#include "platform/os/object_name.h"
#include "platform/os/os.h"

namespace varix::os {
namespace {

// The global namespace is the only one there is here.
constexpr std::string_view kGlobalPrefix = "Global\\";

// Anyone may create an object in the shared-memory directory, and a mapping
// tells the library where physical memory lies. Trust one only when a
// privileged service or this user owns it and nobody else can change it.
bool Trusted(const struct stat& st) {
  return S_ISREG(st.st_mode) && (st.st_uid == 0 || st.st_uid == geteuid()) &&
         (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

}  // namespace

FileMapping* FileMapping::Open(const char* name) {
  if (name == nullptr) return nullptr;
  std::string_view base(name);
  if (base.starts_with(kGlobalPrefix)) base.remove_prefix(kGlobalPrefix.size());
  const std::optional<std::string> path = SharedMemoryName(base);
  if (!path) return nullptr;

  // Non-blocking, so that a FIFO planted under the name cannot stall us.
  bool writable = true;
  int fd = shm_open(path->c_str(), O_RDWR | O_NONBLOCK, 0);
  if (fd < 0) {
    writable = false;
    fd = shm_open(path->c_str(), O_RDONLY | O_NONBLOCK, 0);
  }
  if (fd < 0) return nullptr;
  struct stat st;
  void* view = MAP_FAILED;
  if (fstat(fd, &st) == 0 && Trusted(st) && st.st_size > 0)
    view = mmap(nullptr, static_cast<size_t>(st.st_size), writable ? PROT_READ | PROT_WRITE : PROT_READ,
                MAP_SHARED, fd, 0);
  close(fd);
  if (view == MAP_FAILED) return nullptr;
  return new FileMapping(view, static_cast<size_t>(st.st_size), writable);
}

FileMapping::~FileMapping() { munmap(view_, size_); }

}  // namespace varix::os

// The check made of a shared-memory object that somebody else created
// before it is used: named kernel objects and the segments of named
// simulated machines are trusted only when they are regular objects of
// this user that nobody else can reach. Header-only, so that the simulator
// daemon, which links no part of the library, makes the same check.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <string_view>

namespace varix::os {

inline bool IsPrivateObject(const struct stat& st) {
  return S_ISREG(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 077) == 0;
}

// Whether the process that an object records as its maker has ended, so
// that what it left half done may be taken over: gone, or dead and not yet
// reaped by its parent. A reused or unknown id counts as still running.
inline bool ProcessEnded(pid_t pid) {
  if (pid <= 0) return false;
  if (kill(pid, 0) != 0) return errno == ESRCH;
  // The state follows the command name, which ends at the last ')'.
  char stat[512];
  const int fd = open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const ssize_t n = read(fd, stat, sizeof stat - 1);
  close(fd);
  if (n <= 0) return false;
  const std::string_view text(stat, static_cast<size_t>(n));
  const size_t name_end = text.rfind(')');
  return name_end != std::string_view::npos && name_end + 2 < text.size() &&
         text[name_end + 2] == 'Z';
}

}  // namespace varix::os

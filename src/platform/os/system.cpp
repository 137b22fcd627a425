// Sleeping, the process id and the platform version.

#include <errno.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>

#include "platform/os/deadline.h"
#include "platform/os/os.h"

namespace varix::os {

// Sleeping to an absolute deadline lets a signal interrupt the sleep without
// shortening or stretching it.
void Sleep(uint32_t milliseconds) {
  const timespec deadline = DeadlineAfter(milliseconds);
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
  }
}

uint32_t GetCurrentProcessId() { return static_cast<uint32_t>(getpid()); }

// The version numbers are the kernel's release ("6.1.0-..." is 6, 1, 0).
bool GetVersionEx(OSVERSIONINFOA* info) {
  if (info == nullptr || info->dwOSVersionInfoSize != sizeof(OSVERSIONINFOA)) return false;
  *info = OSVERSIONINFOA{};
  info->dwOSVersionInfoSize = sizeof(OSVERSIONINFOA);
  info->dwPlatformId = VER_PLATFORM_WIN32_NT;
  struct utsname system;
  if (uname(&system) == 0)
    std::sscanf(system.release, "%u.%u.%u", &info->dwMajorVersion, &info->dwMinorVersion,
                &info->dwBuildNumber);
  return true;
}

}  // namespace varix::os

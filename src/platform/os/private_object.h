// The check made of a shared-memory object that somebody else created
// before it is used: named kernel objects and the segments of named
// simulated machines are trusted only when they are regular objects of
// this user that nobody else can reach. Header-only, so that the simulator
// daemon, which links no part of the library, makes the same check.
#pragma once

#include <errno.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

namespace varix::os {

inline bool IsPrivateObject(const struct stat& st) {
  return S_ISREG(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 077) == 0;
}

// Whether the process that an object records as its maker has ended, so
// that what it left half done may be taken over. A reused or unknown id
// counts as still running.
inline bool ProcessEnded(pid_t pid) { return pid > 0 && kill(pid, 0) != 0 && errno == ESRCH; }

}  // namespace varix::os

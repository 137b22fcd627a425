// The operating-system services the library needs beyond the kit: a named
// mutex shared by the processes of one user, message boxes and a beep for
// error reports, read-only named file mappings, sleeping, the process id and
// the platform version.
#pragma once

#include <cstddef>
#include <cstdint>

namespace varix::os {

struct NamedMutexObject;

// A recursive, robust, process-shared mutex in a shared-memory object named
// after `name` and the user id ("VarixMutex0" for user 1000 is
// /VarixMutex0.1000), created with mode 0600 and initialised exactly once,
// whoever comes first. A handle lives until the process ends.
class NamedMutex {
 public:
  enum class Wait { Obtained, Abandoned, Timeout, Failed };

  // Opens or creates the mutex; null when that fails, for a name that cannot
  // name an object, or for an object under the name that is not a mutex
  // object of this user closed to everyone else. Every call for one object
  // in a process returns the same handle.
  static NamedMutex* Create(const char* name);
  // Removes the shared-memory object of `name` (tests clean up with it).
  static void Remove(const char* name);

  // Waits at most `milliseconds` (0 only tries). An owner that died without
  // releasing leaves the mutex abandoned, which counts as obtained. A thread
  // that holds the mutex obtains it again and releases it as often.
  Wait WaitFor(uint32_t milliseconds);
  // Does nothing for a thread that does not hold the mutex.
  void Release();

  NamedMutex(const NamedMutex&) = delete;
  NamedMutex& operator=(const NamedMutex&) = delete;

 private:
  explicit NamedMutex(NamedMutexObject* shared) : shared_(shared) {}
  NamedMutexObject* shared_;
};

inline bool Owns(NamedMutex::Wait w) {
  return w == NamedMutex::Wait::Obtained || w == NamedMutex::Wait::Abandoned;
}

// Holds a mutex for a scope. A null mutex means "no locking" and always
// counts as held.
class MutexGuard {
 public:
  MutexGuard(NamedMutex* mutex, uint32_t milliseconds)
      : mutex_(mutex), owned_(mutex == nullptr || Owns(mutex->WaitFor(milliseconds))) {}
  ~MutexGuard() {
    if (mutex_ != nullptr && owned_) mutex_->Release();
  }
  bool owned() const { return owned_; }

  MutexGuard(const MutexGuard&) = delete;
  MutexGuard& operator=(const MutexGuard&) = delete;

 private:
  NamedMutex* mutex_;
  bool owned_;
};

// Message box types the library uses.
inline constexpr unsigned MB_OK = 0x00;
inline constexpr unsigned MB_ICONEXCLAMATION = 0x30;
inline constexpr int IDOK = 1;

// Shows a box: writes "[caption] text" (Windows-1252, shown as UTF-8) to
// standard error and, when VARIX_MSGBOX names a file, appends the record
// "box" NUL caption NUL text NUL with the library's own bytes. Returns IDOK
// at once.
int MessageBox(const char* text, const char* caption, unsigned type);
// A beep: "[beep]" on standard error, and the record "beep" NUL NUL NUL in the
// VARIX_MSGBOX file.
void MessageBeep(unsigned type);

// A view of a named mapping that another process created
// ("Global\QvPhysMemInfo" is the shared-memory object /QvPhysMemInfo),
// mapped with all access when this process may write the object, else
// read-only. Only an object that root or this user owns and that nobody
// else may write is mapped.
class FileMapping {
 public:
  // Null when no process has created the mapping, or it is empty or not
  // trusted.
  static FileMapping* Open(const char* name);
  ~FileMapping();
  const void* view() const { return view_; }
  // The view for writing; null when it is read-only.
  void* writable_view() const { return writable_ ? view_ : nullptr; }
  size_t size() const { return size_; }

  FileMapping(const FileMapping&) = delete;
  FileMapping& operator=(const FileMapping&) = delete;

 private:
  FileMapping(void* view, size_t size, bool writable) : view_(view), size_(size), writable_(writable) {}
  void* view_;
  size_t size_;
  bool writable_;
};

void Sleep(uint32_t milliseconds);
uint32_t GetCurrentProcessId();

// The platform version record (148 bytes); this platform reports id 2.
struct OSVERSIONINFOA {
  uint32_t dwOSVersionInfoSize;
  uint32_t dwMajorVersion;
  uint32_t dwMinorVersion;
  uint32_t dwBuildNumber;
  uint32_t dwPlatformId;
  char szCSDVersion[128];
};
static_assert(sizeof(OSVERSIONINFOA) == 148);
inline constexpr uint32_t VER_PLATFORM_WIN32_WINDOWS = 1;
inline constexpr uint32_t VER_PLATFORM_WIN32_NT = 2;

// False unless dwOSVersionInfoSize is 148; the numbers are the kernel's.
bool GetVersionEx(OSVERSIONINFOA* info);

}  // namespace varix::os

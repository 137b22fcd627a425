// The named mutex: a robust, recursive, process-shared pthread mutex in a
// POSIX shared-memory object of this user (or in memory that only this
// process and its forked children share).
//
// The mutex uses the priority-inheritance protocol for the kernel's queue,
// not for priorities: a waiter sleeps in the kernel, which keeps the waiters
// in order and hands ownership straight to the first when the owner lets
// go. A plain futex mutex wakes a waiter and lets any newcomer take the
// mutex before it runs again, so under a steady load one waiter can lose
// every round until its time limit ends.

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/os/deadline.h"
#include "platform/os/named_mutex_object.h"
#include "platform/os/object_name.h"
#include "platform/os/os.h"
#include "platform/os/private_object.h"

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

namespace varix::os {

namespace {

// How long an opener waits for a creator in another process or thread to
// finish setting the object up.
constexpr auto kSetUpWait = std::chrono::seconds(2);

std::optional<std::string> ObjectName(const char* name, std::string_view machine) {
  if (name == nullptr || *name == '\0') return std::nullopt;
  std::string base = std::string(name) + "." + std::to_string(geteuid());
  if (!machine.empty()) base.append(".").append(machine);
  return SharedMemoryName(base);
}

enum class Inspection { Usable, NotYet, Refused };

// Somebody else created this object: use it only when it is a regular object
// of this user that nobody else can reach, with our layout. An object with a
// narrower mode or no size yet is one whose creator is still setting it up.
Inspection Inspect(int fd, size_t size) {
  struct stat st;
  if (fstat(fd, &st) != 0 || !IsPrivateObject(st)) return Inspection::Refused;
  if ((st.st_mode & 0777) != 0600 || st.st_size == 0) return Inspection::NotYet;
  return static_cast<size_t>(st.st_size) == size ? Inspection::Usable : Inspection::Refused;
}

// A creator that died before it had set the mode or the size leaves the
// object unfinished for good. Once the set-up wait is over, an unfinished
// object of this user that nobody else can reach is finished here; its
// zeros read as a fresh mutex, which InitialiseOnce then initialises. -1
// when it is no such object.
int FinishAbandoned(const char* path, size_t size) {
  struct stat st;
  const int reader = shm_open(path, O_RDONLY, 0);
  if (reader < 0) return -1;
  const bool ours = fstat(reader, &st) == 0 && IsPrivateObject(st) && st.st_size == 0 &&
                    fchmod(reader, 0600) == 0;
  close(reader);
  if (!ours) return -1;
  const int fd = shm_open(path, O_RDWR, 0);
  if (fd < 0) return -1;
  if (fstat(fd, &st) == 0 && IsPrivateObject(st) &&
      (st.st_size != 0 || ftruncate(fd, static_cast<off_t>(size)) == 0) &&
      Inspect(fd, size) == Inspection::Usable)
    return fd;
  close(fd);
  return -1;
}

// Creates the object or opens the existing one; -1 when neither works within
// the set-up wait.
int OpenObject(const char* path, size_t size, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    int fd = shm_open(path, O_RDWR | O_CREAT | O_EXCL, 0600);
    if (fd >= 0) {
      // The umask may have narrowed the mode; set it exactly.
      if (fchmod(fd, 0600) == 0 && ftruncate(fd, static_cast<off_t>(size)) == 0) return fd;
      close(fd);
      shm_unlink(path);
      return -1;
    }
    if (errno != EEXIST) return -1;

    fd = shm_open(path, O_RDWR, 0);
    if (fd >= 0) {
      const Inspection inspection = Inspect(fd, size);
      if (inspection == Inspection::Usable) return fd;
      close(fd);
      if (inspection == Inspection::Refused) return -1;
    } else if (errno != ENOENT && errno != EACCES) {
      // ENOENT: removed between our two opens, so create it afresh.
      // EACCES: its creator has not set the mode yet.
      return -1;
    }
    if (std::chrono::steady_clock::now() >= deadline) return FinishAbandoned(path, size);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

bool InitialiseMutex(pthread_mutex_t* mutex) {
  pthread_mutexattr_t attr;
  if (pthread_mutexattr_init(&attr) != 0) return false;
  const bool ok = pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED) == 0 &&
                  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE) == 0 &&
                  pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST) == 0 &&
                  pthread_mutexattr_setprotocol(&attr, PTHREAD_PRIO_INHERIT) == 0 &&
                  pthread_mutex_init(mutex, &attr) == 0;
  pthread_mutexattr_destroy(&attr);
  return ok;
}

// Whoever moves the set-up word on from fresh, with its process id in it,
// initialises the mutex; everyone else waits until it is ready. An
// initialiser whose process has ended will never finish, so the first to
// see that takes its place and initialises the mutex afresh.
bool InitialiseOnce(NamedMutexObject& object, std::chrono::steady_clock::time_point deadline) {
  std::atomic_ref<uint64_t> word(object.setup);
  const uint64_t mine = setup::Initialising(getpid());
  for (;;) {
    uint64_t seen = word.load(std::memory_order_acquire);
    if (seen == setup::kReady) return true;
    const bool initialising = setup::IsInitialising(seen);
    if (seen == setup::kFresh || (initialising && ProcessEnded(setup::Initialiser(seen)))) {
      if (!word.compare_exchange_strong(seen, mine, std::memory_order_acq_rel))
        continue;  // somebody else moved it on; look again
      const bool ok = InitialiseMutex(&object.mutex);
      word.store(ok ? setup::kReady : setup::kFresh, std::memory_order_release);
      return ok;
    }
    if (!initialising) return false;  // not our layout
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// Handles are never closed. One handle serves every Create of an object in
// this process, so each object is mapped once; a removed and recreated
// object is another file and gets a handle of its own.
class Handles {
 public:
  // The kept handle of the object behind `st`, or else `fresh`, which is
  // kept from now on.
  NamedMutex* Keep(const struct stat& st, NamedMutex* fresh) {
    std::lock_guard guard(lock_);
    for (const Entry& entry : entries_)
      if (entry.device == st.st_dev && entry.inode == st.st_ino) return entry.handle;
    entries_.push_back({st.st_dev, st.st_ino, fresh});
    return fresh;
  }

  static Handles& Instance() {
    static auto* const handles = new Handles;  // never destroyed: handles outlive static destruction
    return *handles;
  }

 private:
  struct Entry {
    dev_t device;
    ino_t inode;
    NamedMutex* handle;
  };
  std::mutex lock_;
  std::vector<Entry> entries_;
};

// ThreadSanitizer does not intercept pthread_mutex_clocklock, so the timed
// wait tells it what happened; every other call it intercepts itself.
void BeforeTimedLock([[maybe_unused]] pthread_mutex_t* mutex) {
#if defined(__SANITIZE_THREAD__)
  __tsan_mutex_pre_lock(mutex, __tsan_mutex_try_lock);
#endif
}

void AfterTimedLock([[maybe_unused]] pthread_mutex_t* mutex, [[maybe_unused]] int rc) {
#if defined(__SANITIZE_THREAD__)
  const bool obtained = rc == 0 || rc == EOWNERDEAD;
  __tsan_mutex_post_lock(mutex, __tsan_mutex_try_lock | (obtained ? 0 : __tsan_mutex_try_lock_failed),
                         0);
#endif
}

// Only a busy mutex costs a clock read and the absolute deadline that keeps
// an interrupted wait from stretching.
int TimedLock(pthread_mutex_t* mutex, uint32_t milliseconds) {
  const timespec deadline = DeadlineAfter(milliseconds);
  BeforeTimedLock(mutex);
  const int rc = pthread_mutex_clocklock(mutex, CLOCK_MONOTONIC, &deadline);
  AfterTimedLock(mutex, rc);
  return rc;
}

}  // namespace

NamedMutex* NamedMutex::Create(const char* name, std::string_view machine) {
  const std::optional<std::string> path = ObjectName(name, machine);
  if (!path) return nullptr;
  const auto deadline = std::chrono::steady_clock::now() + kSetUpWait;

  const int fd = OpenObject(path->c_str(), sizeof(NamedMutexObject), deadline);
  if (fd < 0) return nullptr;
  struct stat st;
  void* view = MAP_FAILED;
  if (fstat(fd, &st) == 0)
    view = mmap(nullptr, sizeof(NamedMutexObject), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  close(fd);
  if (view == MAP_FAILED) return nullptr;

  auto* shared = static_cast<NamedMutexObject*>(view);
  if (!InitialiseOnce(*shared, deadline)) {
    munmap(view, sizeof(NamedMutexObject));
    return nullptr;
  }
  auto* fresh = new NamedMutex(shared);
  NamedMutex* kept = Handles::Instance().Keep(st, fresh);
  if (kept != fresh) {
    munmap(view, sizeof(NamedMutexObject));
    delete fresh;
  }
  return kept;
}

NamedMutex* NamedMutex::CreatePrivate() {
  void* view = mmap(nullptr, sizeof(NamedMutexObject), PROT_READ | PROT_WRITE,
                    MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (view == MAP_FAILED) return nullptr;
  auto* shared = static_cast<NamedMutexObject*>(view);
  if (!InitialiseMutex(&shared->mutex)) {
    munmap(view, sizeof(NamedMutexObject));
    return nullptr;
  }
  shared->setup = setup::kReady;
  return new NamedMutex(shared);
}

void NamedMutex::Remove(const char* name, std::string_view machine) {
  if (const std::optional<std::string> path = ObjectName(name, machine)) shm_unlink(path->c_str());
}

NamedMutex::NamedMutex(NamedMutexObject* shared) : shared_(shared), mutex_(&shared->mutex) {}

NamedMutex::Wait NamedMutex::WaitFurther(int tried, uint32_t milliseconds) {
  pthread_mutex_t* mutex = mutex_;
  int rc = tried;
  if (rc == EBUSY && milliseconds != 0) rc = TimedLock(mutex, milliseconds);
  switch (rc) {
    case 0:
      return Wait::Obtained;
    case EOWNERDEAD:
      // Its owner died holding it. The new owner has it; marking it
      // consistent lets later waits obtain it normally.
      if (pthread_mutex_consistent(mutex) == 0) return Wait::Abandoned;
      pthread_mutex_unlock(mutex);
      return Wait::Failed;
    case EBUSY:
    case ETIMEDOUT:
      return Wait::Timeout;
    default:
      return Wait::Failed;
  }
}

// The lock word of a priority-inheritance mutex holds its owner's thread id
// at every moment it is owned: the kernel writes the next owner's id when it
// hands the mutex over.
bool NamedMutex::HeldInThisProcess() const {
  constexpr uint32_t kThreadIdMask = 0x3FFFFFFF;  // FUTEX_TID_MASK
  const auto word = static_cast<uint32_t>(
      std::atomic_ref<int>(shared_->mutex.__data.__lock).load(std::memory_order_seq_cst));
  const auto owner = static_cast<pid_t>(word & kThreadIdMask);
  return owner != 0 && tgkill(getpid(), owner, 0) == 0;
}

}  // namespace varix::os

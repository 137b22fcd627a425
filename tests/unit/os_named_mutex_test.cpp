#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/os/named_mutex_object.h"
#include "platform/os/os.h"

namespace varix::os {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using Wait = NamedMutex::Wait;

// Each case gets its own mutex name, unique across parallel test processes.
class NamedMutexTest : public ::testing::Test {
 protected:
  NamedMutexTest()
      : name_("VarixOsTest" + std::to_string(getpid()) + "_" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name()) {
    for (char& c : name_)
      if (c == '/') c = '_';  // parameterised case names carry a slash
  }
  ~NamedMutexTest() override { NamedMutex::Remove(name_.c_str()); }

  NamedMutex* Create() { return NamedMutex::Create(name_.c_str()); }
  std::string ObjectPath() const { return ObjectPath(name_); }
  static std::string ObjectPath(const std::string& name) {
    return "/" + name + "." + std::to_string(geteuid());
  }

  // Runs `child` in a forked process that reports through its exit status.
  static pid_t Spawn(const std::function<bool()>& child) {
    const pid_t pid = fork();
    if (pid == 0) _exit(child() ? 0 : 1);
    return pid;
  }
  static bool ExitedCleanly(pid_t pid) {
    int status = 0;
    return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

  std::string name_;
};

// Waits from a thread of its own, which releases what it obtained.
Wait WaitInOtherThread(NamedMutex* mutex, uint32_t ms) {
  Wait result = Wait::Failed;
  std::thread([&] {
    result = mutex->WaitFor(ms);
    if (Owns(result)) mutex->Release();
  }).join();
  return result;
}

TEST_F(NamedMutexTest, OwnerThreadThatEndedLeavesItAbandoned) {
  NamedMutex* mutex = Create();
  ASSERT_NE(mutex, nullptr);
  // The owner took it twice and ended without releasing.
  std::thread([&] {
    EXPECT_EQ(mutex->WaitFor(0), Wait::Obtained);
    EXPECT_EQ(mutex->WaitFor(0), Wait::Obtained);
  }).join();

  EXPECT_EQ(mutex->WaitFor(1000), Wait::Abandoned);
  // The new owner holds it once, whatever the dead owner's count was, and the
  // mutex is sound again afterwards.
  mutex->Release();
  EXPECT_EQ(WaitInOtherThread(mutex, 0), Wait::Obtained);
}

TEST_F(NamedMutexTest, OwnerProcessThatExitedLeavesItAbandoned) {
  NamedMutex* mutex = Create();
  ASSERT_NE(mutex, nullptr);
  const pid_t child = Spawn([this] {
    NamedMutex* own = Create();
    return own != nullptr && own->WaitFor(0) == Wait::Obtained;
  });
  ASSERT_TRUE(ExitedCleanly(child));

  EXPECT_EQ(mutex->WaitFor(1000), Wait::Abandoned);
  mutex->Release();
  EXPECT_EQ(WaitInOtherThread(mutex, 0), Wait::Obtained);
}

TEST_F(NamedMutexTest, ProcessesShareOneMutexByName) {
  int ready[2], go[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(go), 0);
  const pid_t child = Spawn([&] {
    NamedMutex* own = Create();
    const bool held = own != nullptr && own->WaitFor(1000) == Wait::Obtained;
    const char state = held ? 'R' : 'F';
    char ignored;
    if (write(ready[1], &state, 1) != 1 || read(go[0], &ignored, 1) != 1) return false;
    if (held) own->Release();
    return held;
  });

  char state = 0;
  ASSERT_EQ(read(ready[0], &state, 1), 1);
  ASSERT_EQ(state, 'R');
  NamedMutex* mutex = Create();
  ASSERT_NE(mutex, nullptr);
  const auto start = Clock::now();
  EXPECT_EQ(mutex->WaitFor(200), Wait::Timeout);
  EXPECT_GE(Clock::now() - start, milliseconds(200));

  ASSERT_EQ(write(go[1], "g", 1), 1);
  EXPECT_EQ(mutex->WaitFor(5000), Wait::Obtained);
  mutex->Release();
  EXPECT_TRUE(ExitedCleanly(child));
  for (int fd : {ready[0], ready[1], go[0], go[1]}) close(fd);
}

class NamedMutexLimitTest : public NamedMutexTest, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(NamedMutexLimitTest, WaitEndsAtItsLimitWithoutOwnership) {
  NamedMutex* mutex = Create();
  ASSERT_NE(mutex, nullptr);
  ASSERT_EQ(mutex->WaitFor(0), Wait::Obtained);

  const uint32_t limit = GetParam();
  const auto start = Clock::now();
  EXPECT_EQ(WaitInOtherThread(mutex, limit), Wait::Timeout);
  const auto waited = Clock::now() - start;
  EXPECT_GE(waited, milliseconds(limit));
  EXPECT_LT(waited, milliseconds(limit + 5000));
  mutex->Release();
}

INSTANTIATE_TEST_SUITE_P(Limits, NamedMutexLimitTest, ::testing::Values(0u, 1u, 150u));

TEST_F(NamedMutexTest, OwnerTakesItAgainAndReleasesAsOften) {
  NamedMutex* mutex = Create();
  ASSERT_NE(mutex, nullptr);
  ASSERT_EQ(mutex->WaitFor(0), Wait::Obtained);
  ASSERT_EQ(mutex->WaitFor(100), Wait::Obtained);

  mutex->Release();
  EXPECT_EQ(WaitInOtherThread(mutex, 0), Wait::Timeout);
  mutex->Release();
  EXPECT_EQ(WaitInOtherThread(mutex, 0), Wait::Obtained);
}

TEST_F(NamedMutexTest, OneHandlePerObjectUntilTheObjectIsRemoved) {
  NamedMutex* first = Create();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(Create(), first);

  // A process that comes after the removal creates a new object; ours must
  // be that one too, not the old handle.
  NamedMutex::Remove(name_.c_str());
  NamedMutex* second = Create();
  ASSERT_NE(second, nullptr);
  EXPECT_NE(second, first);
  ASSERT_EQ(first->WaitFor(0), Wait::Obtained);
  EXPECT_EQ(WaitInOtherThread(second, 0), Wait::Obtained);  // the old object no longer guards the name
  first->Release();
}

TEST_F(NamedMutexTest, ObjectIsPrivateToTheUserWhateverTheUmask) {
  const mode_t previous = umask(0277);
  NamedMutex* mutex = Create();
  umask(previous);
  ASSERT_NE(mutex, nullptr);

  const int fd = shm_open(ObjectPath().c_str(), O_RDONLY, 0);
  ASSERT_GE(fd, 0);
  struct stat st;
  ASSERT_EQ(fstat(fd, &st), 0);
  close(fd);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_uid, geteuid());
}

// An object under the mutex's name that it did not make itself.
struct Planted {
  const char* what;  // also the case name
  mode_t mode;
  off_t extra_size;  // added to the size of a genuine object
};

void PrintTo(const Planted& planted, std::ostream* out) { *out << planted.what; }

class NamedMutexPlantedTest : public NamedMutexTest, public ::testing::WithParamInterface<Planted> {};

TEST_P(NamedMutexPlantedTest, ForeignObjectIsRefused) {
  // The size of a genuine object, taken from one made under another name.
  const std::string model = name_ + "Model";
  ASSERT_NE(NamedMutex::Create(model.c_str()), nullptr);
  const std::string model_path = "/" + model + "." + std::to_string(geteuid());
  struct stat genuine;
  const int model_fd = shm_open(model_path.c_str(), O_RDONLY, 0);
  ASSERT_GE(model_fd, 0);
  ASSERT_EQ(fstat(model_fd, &genuine), 0);
  close(model_fd);
  NamedMutex::Remove(model.c_str());

  const int fd = shm_open(ObjectPath().c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(fchmod(fd, GetParam().mode), 0);
  ASSERT_EQ(ftruncate(fd, genuine.st_size + GetParam().extra_size), 0);
  close(fd);

  EXPECT_EQ(Create(), nullptr) << GetParam().what;
}

INSTANTIATE_TEST_SUITE_P(Objects, NamedMutexPlantedTest,
                         ::testing::Values(Planted{"AnotherSize", 0600, 4096},
                                           Planted{"OpenToTheGroup", 0660, 0},
                                           Planted{"OpenToEveryone", 0606, 0}),
                         [](const auto& info) { return std::string(info.param.what); });

// An object left half set up: its initialiser stopped between taking the
// set-up word and making the mutex ready.
void PlantHalfSetUp(const std::string& path, pid_t initialiser) {
  const int fd = shm_open(path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, sizeof(NamedMutexObject)), 0);
  void* view = mmap(nullptr, sizeof(NamedMutexObject), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  close(fd);
  ASSERT_NE(view, MAP_FAILED);
  static_cast<NamedMutexObject*>(view)->setup = setup::Initialising(initialiser);
  munmap(view, sizeof(NamedMutexObject));
}

// An object whose creator died before it set the size, and the mode unless
// `mode` is the finished one.
void PlantUnsized(const std::string& path, mode_t mode) {
  const int fd = shm_open(path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(fchmod(fd, mode), 0);
  close(fd);
}

// Objects that stay unfinished through the set-up wait, each under a name
// of its own and created on a thread of its own, so that they sit out one
// wait together. One whose creator died before it set the size (and the
// mode) is finished by the next creator, who uses it; one whose initialiser
// still runs is not taken over.
TEST_F(NamedMutexTest, UnfinishedObjectsAfterTheSetUpWait) {
  const struct {
    const char* what;
    std::function<void(const std::string& path)> plant;
    bool taken_over;
  } cases[] = {
      {"SizeMissing", [](const std::string& path) { PlantUnsized(path, 0600); }, true},
      {"ModeAndSizeMissing", [](const std::string& path) { PlantUnsized(path, 0400); }, true},
      {"InitialiserStillRunning", [](const std::string& path) { PlantHalfSetUp(path, getpid()); },
       false},
  };
  std::vector<std::thread> creators;
  for (const auto& c : cases) {
    const std::string name = name_ + c.what;
    c.plant(ObjectPath(name));
    creators.emplace_back([&c, name] {
      SCOPED_TRACE(c.what);
      NamedMutex* mutex = NamedMutex::Create(name.c_str());
      if (!c.taken_over) {
        EXPECT_EQ(mutex, nullptr);
        return;
      }
      ASSERT_NE(mutex, nullptr);
      EXPECT_EQ(mutex->WaitFor(0), Wait::Obtained);
      mutex->Release();
    });
  }
  for (auto& creator : creators) creator.join();
  for (const auto& c : cases) NamedMutex::Remove((name_ + c.what).c_str());
}

TEST_F(NamedMutexTest, AnInitialiserThatDiedIsTakenOver) {
  const pid_t child = Spawn([] { return true; });
  ASSERT_TRUE(ExitedCleanly(child));  // reaped: its id names no process now
  PlantHalfSetUp(ObjectPath(), child);

  NamedMutex* mutex = Create();
  ASSERT_NE(mutex, nullptr);
  ASSERT_EQ(mutex->WaitFor(0), Wait::Obtained);
  EXPECT_EQ(WaitInOtherThread(mutex, 0), Wait::Timeout);
  mutex->Release();
}

TEST(NamedMutexNameTest, NamesThatCannotNameAnObjectAreRefused) {
  const std::string too_long(300, 'x');
  for (const char* name : {static_cast<const char*>(nullptr), "", "a/b", "Global\\VarixMutex0",
                           too_long.c_str()}) {
    EXPECT_EQ(NamedMutex::Create(name), nullptr) << (name ? name : "null");
  }
}

TEST_F(NamedMutexTest, ConcurrentFirstOpenersShareOneMutex) {
  // Every round races the threads to create and initialise a fresh object.
  constexpr int kRounds = 20;
  constexpr int kThreads = 8;
  constexpr int kIncrements = 200;
  for (int round = 0; round < kRounds; ++round) {
    const std::string name = name_ + "R" + std::to_string(round);
    std::latch start(kThreads);
    int counter = 0;  // guarded by the named mutex alone
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        start.arrive_and_wait();
        NamedMutex* mutex = NamedMutex::Create(name.c_str());
        ASSERT_NE(mutex, nullptr);
        for (int i = 0; i < kIncrements; ++i) {
          ASSERT_TRUE(Owns(mutex->WaitFor(5000)));
          ++counter;
          mutex->Release();
        }
      });
    }
    for (auto& thread : threads) thread.join();
    NamedMutex::Remove(name.c_str());
    ASSERT_EQ(counter, kThreads * kIncrements) << "round " << round;
  }
}

}  // namespace
}  // namespace varix::os

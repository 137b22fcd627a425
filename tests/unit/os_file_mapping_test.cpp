#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "platform/os/os.h"

namespace varix::os {
namespace {

// A mapping published under a name unique to this test process.
class FileMappingTest : public ::testing::Test {
 protected:
  FileMappingTest()
      : base_("VarixOsTest" + std::to_string(getpid()) + "_" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name()) {}
  ~FileMappingTest() override { shm_unlink(("/" + base_).c_str()); }

  std::string GlobalName() const { return "Global\\" + base_; }

  void Publish(const std::string& bytes, mode_t mode = 0600) {
    // O_EXCL fails the test if the name is still taken, so a second Publish in one test needs an
    // shm_unlink first.
    const int fd = shm_open(("/" + base_).c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    // The umask can strip bits from the mode given to shm_open, but not from fchmod, so 0666
    // arrives as 0666.
    ASSERT_EQ(fchmod(fd, mode), 0);
    ASSERT_EQ(ftruncate(fd, static_cast<off_t>(bytes.size())), 0);
    ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    close(fd);
  }

  std::string base_;
};

TEST_F(FileMappingTest, AbsentMappingIsNull) {
  EXPECT_EQ(FileMapping::Open(GlobalName().c_str()), nullptr);
}

TEST_F(FileMappingTest, PublishedMappingIsVisibleWhole) {
  std::string block(56, '\0');
  // The factor 7 is odd, so all 56 bytes differ even after wrapping: byte 55 is 385, stored as
  // 129. A shifted or repeated view would not compare equal.
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 7);
  Publish(block);

  std::unique_ptr<FileMapping> mapping(FileMapping::Open(GlobalName().c_str()));
  ASSERT_NE(mapping, nullptr);
  ASSERT_EQ(mapping->size(), block.size());
  EXPECT_EQ(std::memcmp(mapping->view(), block.data(), block.size()), 0);
}

// All access when this process may write the object: what it writes, the
// next view sees.
TEST_F(FileMappingTest, AMappingThisProcessMayWriteIsWritable) {
  Publish(std::string(64, 'x'), 0644);
  std::unique_ptr<FileMapping> mapping(FileMapping::Open(GlobalName().c_str()));
  ASSERT_NE(mapping, nullptr);
  ASSERT_NE(mapping->writable_view(), nullptr);
  static_cast<char*>(mapping->writable_view())[3] = 'y';
  std::unique_ptr<FileMapping> again(FileMapping::Open(GlobalName().c_str()));
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(static_cast<const char*>(again->view())[3], 'y');
}

using FileMappingDeathTest = FileMappingTest;

// Whether a process ended by the fault of a write to read-only memory: the
// signal, or the exit with 1 of a sanitizer that reports it.
bool EndedByTheFault(int status) {
  return (WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV) ||
         (WIFEXITED(status) && WEXITSTATUS(status) == 1);
}

// Otherwise for reading: no view to write through, and the view itself
// faults on a write. Root may write any object, so the reader gives up root.
TEST_F(FileMappingDeathTest, AMappingThisProcessMayOnlyReadIsReadOnly) {
  Publish(std::string(64, 'x'), 0444);
  EXPECT_EXIT(
      {
        if (geteuid() == 0 && setuid(65534) != 0) _exit(2);
        std::unique_ptr<FileMapping> mapping(FileMapping::Open(GlobalName().c_str()));
        if (mapping == nullptr || mapping->writable_view() != nullptr) _exit(3);
        *static_cast<volatile char*>(const_cast<void*>(mapping->view())) = 'y';
        _exit(0);
      },
      EndedByTheFault, "");
}

TEST_F(FileMappingTest, UnusableObjectsAreNotMapped) {
  // No block at all.
  Publish("");
  EXPECT_EQ(FileMapping::Open(GlobalName().c_str()), nullptr);
  shm_unlink(("/" + base_).c_str());

  // Anyone could rewrite what it says.
  Publish(std::string(56, 'x'), 0666);
  EXPECT_EQ(FileMapping::Open(GlobalName().c_str()), nullptr);
  shm_unlink(("/" + base_).c_str());

  // A FIFO under the name: opening it must neither block nor map it.
  ASSERT_EQ(mkfifo(("/dev/shm/" + base_).c_str(), 0600), 0);
  EXPECT_EQ(FileMapping::Open(GlobalName().c_str()), nullptr);
}

TEST(FileMappingNameTest, NamesThatCannotNameAnObjectAreNull) {
  // The cast lets the braced list deduce const char* as its one element type; a bare nullptr would
  // not compile here.
  for (const char* name : {static_cast<const char*>(nullptr), "", "Global\\", "Global\\a/b",
                           "Local\\QvPhysMemInfo"})
    EXPECT_EQ(FileMapping::Open(name), nullptr) << (name ? name : "null");
}

}  // namespace
}  // namespace varix::os

/*
 * Publishes POSIX shared memory objects and checks which of them FileMapping::Open accepts. The
 * fixture derives one base name from the process id and the test name: Publish creates the object
 * as "/" plus that base, and GlobalName gives the "Global\" spelling passed to Open. Tests
 * therefore do not collide, and the destructor unlinks whatever is left under the name.
 */
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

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

using FileMappingDeathTest = FileMappingTest;

TEST_F(FileMappingDeathTest, ViewIsReadOnly) {
  Publish(std::string(64, 'x'));
  std::unique_ptr<FileMapping> mapping(FileMapping::Open(GlobalName().c_str()));
  ASSERT_NE(mapping, nullptr);
  // Without volatile the compiler could drop the store, as nothing reads it back, and the death
  // test would see no fault.
  auto* byte = static_cast<volatile char*>(const_cast<void*>(mapping->view()));
  EXPECT_DEATH(*byte = 'y', "");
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

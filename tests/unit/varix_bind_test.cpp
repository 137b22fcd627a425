// tools/varix-bind against a sysfs tree built by the test, which stands in
// for the kernel: the uio directory and node that binding makes are there
// beforehand, the driver files are plain files that record what was written.
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "fake_pci_tree.h"
#include "test_env.h"

namespace {

using varix::test::FakePciTree;
using varix::test::ReadFile;
using Bridge = FakePciTree::Bridge;

// Three parent_path calls strip the file name, then "unit", then "tests", which leaves the
// directory that holds "tools". Moving this test to another depth breaks the path.
const std::string kScript =
    (std::filesystem::path(__FILE__).parent_path().parent_path().parent_path() / "tools/varix-bind")
        .string();

struct Outcome {
  int status;
  std::string output;  // standard output and error
};

// The arguments reach the shell unquoted, so a caller quotes what the shell must not interpret. A
// script that does not exit normally gives status -1, which no test here expects.
Outcome Bind(const std::string& arguments) {
  const std::string command = "sh " + kScript + " " + arguments + " 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  Outcome run{-1, ""};
  char buffer[256];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) run.output += buffer;
  const int status = ::pclose(pipe);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

class VarixBind : public ::testing::Test {
 protected:
  // The body can already use card_ and other_, because members are initialised before it runs.
  // Just card_ gets a driver link and a uio directory; other_ is there to stay untouched.
  VarixBind() {
    std::filesystem::create_directories(tree_.sysfs() + "/bus/pci/drivers/uio_pci_generic");
    std::filesystem::create_directories(tree_.sysfs() + "/bus/pci/drivers/other");
    Write(tree_.sysfs() + "/bus/pci/drivers_probe", "");
    Write(tree_.sysfs() + "/bus/pci/drivers/other/unbind", "");
    Card(card_, "0x11ab", "0x4611");
    Card(other_, "0x8086", "0x100e");
    // A relative target is resolved from the directory that holds the link, not from the working
    // directory.
    std::filesystem::create_directory_symlink("../../../bus/pci/drivers/other",
                                              tree_.DeviceFile(card_, "driver"));
    // What the kernel makes once uio_pci_generic holds the card.
    std::filesystem::create_directories(tree_.DeviceFile(card_, "uio/uio2"));
    Write(tree_.dev() + "/uio2", "");
    // The process's own group is used because an ordinary user may give files they own to a group
    // they belong to, so the test needs no root.
    group_ = ::getgrgid(::getgid())->gr_name;
  }

  static void Write(const std::string& path, const std::string& text) {
    FILE* file = std::fopen(path.c_str(), "w");
    std::fputs(text.c_str(), file);
    std::fclose(file);
  }
  void Card(const std::string& name, const char* vendor, const char* device) {
    Write(tree_.DeviceFile(name, "vendor"), std::string(vendor) + "\n");
    Write(tree_.DeviceFile(name, "device"), std::string(device) + "\n");
    Write(tree_.DeviceFile(name, "driver_override"), "(null)\n");
  }
  // Both bits are compared with the mask, since a non-zero test would accept one alone: mode 0640
  // leaves 040, which is not 060. A missing file counts as no access.
  static bool GroupMayReadAndWrite(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && st.st_gid == ::getgid() &&
           (st.st_mode & (S_IRGRP | S_IWGRP)) == (S_IRGRP | S_IWGRP);
  }

  // Must stay the first member: the initialisers of card_ and other_ below call it, and members
  // are initialised in declaration order.
  FakePciTree tree_;
  const std::string card_ = tree_.AddCard(Bridge::Gt64115, 3, 0);
  const std::string other_ = tree_.AddDevice(4, 0, {}, {});
  std::string group_;
};

TEST_F(VarixBind, BindsEveryCardToUioAndGivesTheGroupItsFiles) {
  const Outcome run = Bind("-g " + group_);
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(run.output, card_ + ": bound to uio_pci_generic as " + tree_.dev() + "/uio2; group " +
                            group_ + " may use its resource files and node\n");
  EXPECT_EQ(ReadFile(tree_.DeviceFile(card_, "driver_override")), "uio_pci_generic\n");
  // The file was empty before the run, so an exact match also shows that no other device's address
  // was left in it.
  EXPECT_EQ(ReadFile(tree_.sysfs() + "/bus/pci/drivers/other/unbind"), card_ + "\n");
  EXPECT_EQ(ReadFile(tree_.sysfs() + "/bus/pci/drivers_probe"), card_ + "\n");
  for (const char* file : {"resource0", "resource4", "resource5"})
    EXPECT_TRUE(GroupMayReadAndWrite(tree_.DeviceFile(card_, file))) << file;
  EXPECT_TRUE(GroupMayReadAndWrite(tree_.dev() + "/uio2"));
  EXPECT_EQ(ReadFile(tree_.DeviceFile(other_, "driver_override")), "(null)\n");
}

// The quotes around x;rm are for the shell that Bind starts: they keep the semicolon from ending
// the command, so the script itself receives the odd name.
TEST_F(VarixBind, RefusesWhatIsNoCardOfItsOwn) {
  struct Case {
    std::string arguments;
    std::string says;
  } cases[] = {
      {other_, other_ + " (8086:100e) is not a GT-64115 or TX49 card"},
      {"0000:09:00.0", "0000:09:00.0: no such device"},
      {"../../../etc", "'../../../etc' is not a PCI address"},
      {"-g 'x;rm' " + card_, "'x;rm' is not a group name"},
  };
  for (const Case& c : cases) {
    const Outcome run = Bind(c.arguments);
    EXPECT_EQ(run.status, 1) << c.arguments;
    EXPECT_NE(run.output.find(c.says), std::string::npos) << run.output;
  }
  // Checked after the loop, so it covers the four refusals together, including the last one, which
  // names a valid card beside the bad group.
  EXPECT_EQ(ReadFile(tree_.DeviceFile(card_, "driver_override")), "(null)\n");
  EXPECT_EQ(ReadFile(tree_.DeviceFile(other_, "driver_override")), "(null)\n");
}

}  // namespace

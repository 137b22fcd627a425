// Controller start-up against the simulated card's own operating system:
// the machine of VARIX_SIM decides what start-up finds.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>

#include "test_env.h"
#include "varix/varix.h"

namespace {

using varix::test::ScopedEnv;
using varix::test::TempDir;

// The tests' data directory, which holds system.dat.
std::string TestData() {
  const char* data = std::getenv("VARIX_TEST_DATA");
  return data != nullptr ? data : "";
}

// Start-up runs in an empty directory and finds the tests' system.dat
// along PATH.
class FirmwareStartup : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(::chdir(cwd_.path().c_str()), 0); }
  void TearDown() override {
    QuorClose();
    std::filesystem::current_path("/");
  }

  TempDir cwd_;
  ScopedEnv path_{"PATH", TestData()};
};

TEST_F(FirmwareStartup, TheDefaultMachineStartsWithEighteenAxesAndTakesTheSystemFile) {
  const ScopedEnv machine("VARIX_SIM", std::nullopt);
  TSRP tsrp[VARIX_MAX_AXES];
  std::memset(tsrp, 0x5A, sizeof tsrp);
  ASSERT_EQ(InitQuorSystem(tsrp), 0);
  for (int an = 0; an < VARIX_MAX_AXES; ++an) EXPECT_EQ(tsrp[an].an, an);

  TOSI tosi;
  ASSERT_EQ(quorinit(&tosi), 0);
  EXPECT_STREQ(tosi.revision, "OS QUOR-110 V2.53");
  EXPECT_EQ(tosi.Number_Axis, 18);
  EXPECT_NE(tosi.SysFile_Loaded, 0);  // the file sent at the first start-up
}

TEST_F(FirmwareStartup, ACardWhoseSystemHangsGives32AndAZeroRecord) {
  const ScopedEnv machine("VARIX_SIM", "gt64115,os=hung");
  TOSI tosi;
  std::memset(&tosi, 0x5A, sizeof tosi);
  EXPECT_EQ(quorinit(&tosi), 32);
  const TOSI zero{};
  EXPECT_EQ(std::memcmp(&tosi, &zero, sizeof tosi), 0);
}

TEST_F(FirmwareStartup, AnotherRevisionIsRefused) {
  const ScopedEnv machine("VARIX_SIM", "gt64115,osrev=2.54");
  TSRP tsrp[VARIX_MAX_AXES];
  EXPECT_EQ(InitQuorSystem(tsrp), 33);
}

TEST_F(FirmwareStartup, OnlyTheAxesTheSystemRunsAreRead) {
  const ScopedEnv machine("VARIX_SIM", "gt64115,axes=5,sysfile=1");
  const ScopedEnv no_file("PATH", cwd_.path());  // none needed: the card has its file
  TSRP tsrp[VARIX_MAX_AXES];
  std::memset(tsrp, 0x5A, sizeof tsrp);
  TOSI tosi;
  int board = 0, cards = 0;
  ASSERT_EQ(InitQuorSystem4(tsrp, &tosi, 768, nullptr, &board, &cards), 0);
  EXPECT_EQ(tosi.Number_Axis, 5);
  EXPECT_EQ(board, BT_QUOR110);
  EXPECT_EQ(cards, 1);
  TSRP numbered;
  std::memset(&numbered, 0x5A, sizeof numbered);
  for (int an = 0; an < VARIX_MAX_AXES; ++an) {
    SCOPED_TRACE(an);
    EXPECT_EQ(tsrp[an].an, an);
    numbered.an = an;
    // The five records read back are the card's; the others only numbered.
    EXPECT_EQ(std::memcmp(&tsrp[an], &numbered, sizeof numbered) == 0, an >= 5);
  }
}

TEST_F(FirmwareStartup, ATx49CardReportsItsModelFromTheRevision) {
  const ScopedEnv machine("VARIX_SIM", "tx49");
  const std::string file = TestData() + "/system.dat";
  TSRP tsrp[VARIX_MAX_AXES];
  TOSI tosi;
  int board = 0;
  ASSERT_EQ(InitQuorSystem3(tsrp, &tosi, 768, const_cast<char*>(file.c_str()), &board), 0);
  EXPECT_STREQ(tosi.revision, "OS QUOR-120 V2.53");
  EXPECT_EQ(board, BT_QUOR120);
}

}  // namespace

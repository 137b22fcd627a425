// Booting against the simulated card's own software: the running system
// takes the stop, the reset brings up the boot monitor, which starts the
// loaded image at the start command, and the system answers again.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "boot_images.h"
#include "test_env.h"
#include "varix/boot.h"
#include "varix/varix.h"

namespace {

using varix::test::BootImage;
using varix::test::ScopedEnv;

// Everything the monitor has written since the last read.
std::string ReadConsole(int card) {
  std::vector<char> buffer(VARIX_MONITOR_READ_SIZE);
  const int n = qvMXI_MonitorReadData(card, buffer.data());
  return std::string(buffer.data(), static_cast<size_t>(n));
}

struct Board {
  std::string machine;
  std::string start;  // as the monitor echoes it
};

void PrintTo(const Board& board, std::ostream* os) { *os << board.machine; }

class BootFirmware : public ::testing::TestWithParam<Board> {
 protected:
  void TearDown() override { QuorClose(); }
  ScopedEnv machine_{"VARIX_SIM", GetParam().machine};
};

TEST_P(BootFirmware, BootsARunningCardAndTheSystemAnswersAgain) {
  TOSI tosi;
  ASSERT_EQ(quorinit(&tosi), 0);
  std::string name = BootImage("boot_os.elf");
  std::vector<char> text(VARIX_MSGBUFFER_SIZE);
  ASSERT_EQ(qvMXI_BootFile(0, name.data(), text.data()), BOOT_OK) << text.data();
  EXPECT_NE(ReadConsole(0).find(GetParam().start + "\r\nstarting at 80000400\r\n"),
            std::string::npos);
  EXPECT_EQ(quorinit(&tosi), 0);
  EXPECT_STREQ(tosi.revision, GetParam().machine.starts_with("tx49") ? "OS QUOR-120 V2.53"
                                                                      : "OS QUOR-110 V2.53");
}

// A system that hangs from power-on is what booting is for: the stop goes
// unanswered, the reset brings up the monitor all the same, and the system
// it starts answers.
TEST_P(BootFirmware, BootingRecoversACardWhoseSystemHung) {
  const ScopedEnv hung{"VARIX_SIM", GetParam().machine + ",os=hung"};
  TOSI tosi;
  ASSERT_EQ(quorinit(&tosi), 32);
  std::string name = BootImage("boot_os.elf");
  ASSERT_EQ(qvMXI_BootFile(0, name.data(), nullptr), BOOT_OK);
  EXPECT_EQ(quorinit(&tosi), 0);
}

// A load that fails leaves the card in its monitor with its system stopped.
TEST_P(BootFirmware, AFailedLoadLeavesTheCardInItsMonitor) {
  TOSI tosi;
  ASSERT_EQ(quorinit(&tosi), 0);
  std::string name = BootImage("boot_notelf.bin");
  EXPECT_EQ(qvMXI_BootFile(0, name.data(), nullptr), BOOT_NOT_ELF);
  EXPECT_EQ(quorinit(&tosi), 32);
  EXPECT_NE(ReadConsole(0).find("boot monitor"), std::string::npos);

  // The monitor still boots a good image.
  name = BootImage("boot_os.elf");
  EXPECT_EQ(BootFile(name.data(), 0), BOOT_OK);
  EXPECT_EQ(quorinit(&tosi), 0);
}

INSTANTIATE_TEST_SUITE_P(Boards, BootFirmware,
                         ::testing::Values(Board{"gt64115", "g -e 80000400"},
                                           Board{"tx49,bank=0", "g 80000400"}),
                         [](const auto& info) { return info.index == 0 ? "GT64115" : "TX49"; });

}  // namespace

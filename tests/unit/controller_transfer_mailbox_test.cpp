// The system-file transfer looks for the card's mailbox when it sends, not
// where the open found it: a TX49 card reset with another bank value since
// has moved its mailbox (bank 0) or has none (bank 1).
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "hw/registers.h"
#include "platform/kit/kit.h"
#include "card_player.h"
#include "sim_card.h"
#include "test_env.h"
#include "varix/opcodes.h"
#include "varix/varix.h"

namespace {

using varix::test::CardPlayer;
using varix::test::LinkStream;
using varix::test::SimCard;
using varix::test::TempDir;

constexpr size_t kFileSize = 64;

struct Transfer {
  const char* name;
  int (*send)(char* filename);
};

void PrintTo(const Transfer& transfer, std::ostream* os) { *os << transfer.name; }

class TransferAfterBankChange : public ::testing::TestWithParam<Transfer> {
 protected:
  int Send() {
    std::vector<char> name(file_.begin(), file_.end());
    name.push_back('\0');
    return GetParam().send(name.data());
  }
  // What another process's reset with another bank value leaves: the card's
  // bank register holds the new value, this process's card object the
  // mailbox of the open.
  void SetBankBehindTheOpen(uint8_t bank) {
    const auto ports =
        static_cast<uint32_t>(reinterpret_cast<uintptr_t>(sim_.card().K5Devices.pApp[TX49NdxIO]));
    ASSERT_EQ(KS_outpb(ports + tx49::kBankRegister, bank), KS_OK);
  }
  static int32_t CommandWord(MXIDEV* mailbox) {
    return std::atomic_ref<int32_t>(mailbox->TxSection.command).load();
  }

  TempDir dir_;
  const std::string file_ = dir_.write("system.dat", std::string(kFileSize, 'x'));
  SimCard sim_{"tx49,os=hung"};  // bank 2: the mailbox at the start of RAM
  MXIDEV* const opened_ = sim_.mailbox();
};

TEST_P(TransferAfterBankChange, ACardThatLostItsMailboxGets23AndNoRequest) {
  ASSERT_NE(opened_, nullptr);
  SetBankBehindTheOpen(1);
  EXPECT_EQ(Send(), 23);
  EXPECT_EQ(CommandWord(opened_), 0);
}

TEST_P(TransferAfterBankChange, ACardWhoseMailboxMovedGetsTheFileAtItsNewPlace) {
  ASSERT_NE(opened_, nullptr);
  SetBankBehindTheOpen(0);
  auto* moved = reinterpret_cast<MXIDEV*>(sim_.window() + tx49::kMailboxOffsetBank0);
  CardPlayer player(moved);
  player.Script(TXBF, LinkStream::Reply().Long(0));
  EXPECT_EQ(Send(), 0);
  ASSERT_TRUE(player.WaitForRequests(1));
  EXPECT_EQ(player.Requests()[0].LongAt(0), static_cast<int32_t>(kFileSize));
  EXPECT_EQ(CommandWord(opened_), 0);
}

INSTANTIATE_TEST_SUITE_P(BothFramings, TransferAfterBankChange,
                         ::testing::Values(Transfer{"txbf", txbf}, Transfer{"txbf2", txbf2}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

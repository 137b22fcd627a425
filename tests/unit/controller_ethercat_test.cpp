// The EtherCAT pass-through with the test playing the card: the words each
// command sends, and when the card's answer reaches the caller's record.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "played_card.h"
#include "varix/ethercat.h"
#include "varix/varix.h"

namespace {

using varix::test::Answer;
using varix::test::kTripped;
using varix::test::LinkStream;
using varix::test::PlayedCard;
using varix::test::SimCard;

constexpr uint8_t kUntouched = 0xEE;

// A caller's record with room behind it, so that a copy past the record
// shows.
struct Target {
  Target() { std::memset(bytes, kUntouched, sizeof bytes); }
  std::vector<uint8_t> all() const { return {bytes, bytes + sizeof bytes}; }
  alignas(8) uint8_t bytes[512];
};

std::vector<uint8_t> Pattern(size_t count) {
  std::vector<uint8_t> bytes(count);
  for (size_t i = 0; i < count; ++i) bytes[i] = static_cast<uint8_t>(i * 7 + 1);
  return bytes;
}

// What a target of `size` bytes holds once `pattern` was copied to its start.
std::vector<uint8_t> Copied(const std::vector<uint8_t>& pattern, size_t size) {
  std::vector<uint8_t> bytes(size, kUntouched);
  std::copy(pattern.begin(), pattern.end(), bytes.begin());
  return bytes;
}

// One description command. Its record's size and the size word that the
// card answers are the row's own, so that a test can answer them wrongly.
struct Row {
  std::string name;
  int32_t opcode;
  LinkStream request;  // what the card must receive
  unsigned count;      // bytes of the card's record
  int32_t size_word;   // the card's size word that lets them through
  std::function<int(void*)> call;
};

template <class Record>
Record* As(void* p) {
  return static_cast<Record*>(p);
}

std::vector<Row> Rows() {
  auto request = [] { return LinkStream::Request(); };
  return {
      {"master", EC_IOCTLK_MASTER, request().Long(-1), 240, 240,
       [](void* p) { return ec_mxi_ioctl_master(-1, As<ec_ioctl_master_t>(p)); }},
      {"slave", EC_IOCTLK_SLAVE, request().Long(1).Long(5), 416, 416,
       [](void* p) { return ec_mxi_ioctl_slave(1, 5, As<ec_ioctl_slave_t>(p)); }},
      // Narrow arguments go out zero-extended, wide ones as their bits.
      {"slave_sync", EC_IOCTLK_SLAVE_SYNC,
       request().Long(2).Long(0xFFFF).Long(static_cast<int32_t>(0x80000001u)), 16, 16,
       [](void* p) {
         return ec_mxi_ioctl_slave_sync(2, 0xFFFF, 0x80000001u, As<ec_ioctl_slave_sync_t>(p));
       }},
      {"slave_sync_pdo", EC_IOCTLK_SLAVE_SYNC_PDO, request().Long(2).Long(7).Long(1).Long(3), 80,
       80,
       [](void* p) {
         return ec_mxi_ioctl_slave_sync_pdo(2, 7, 1, 3, As<ec_ioctl_slave_sync_pdo_t>(p));
       }},
      {"slave_sync_pdo_entry", EC_IOCTLK_SLAVE_SYNC_PDO_ENTRY,
       request().Long(2).Long(0x8000).Long(1).Long(3).Long(4), 84, 84,
       [](void* p) {
         return ec_mxi_ioctl_slave_sync_pdo_entry(2, 0x8000, 1, 3, 4,
                                                  As<ec_ioctl_slave_sync_pdo_entry_t>(p));
       }},
      {"domain", EC_IOCTLK_DOMAIN, request().Long(0).Long(9), 20, 20,
       [](void* p) { return ec_mxi_ioctl_domain(0, 9, As<ec_ioctl_domain_t>(p)); }},
      {"domain_fmmu", EC_IOCTLK_DOMAIN_FMMU, request().Long(0).Long(9).Long(2), 28, 28,
       [](void* p) { return ec_mxi_ioctl_domain_fmmu(0, 9, 2, As<ec_ioctl_domain_fmmu_t>(p)); }},
      // Process data: as many bytes as asked for, behind a size word of 16.
      {"domain_data", EC_IOCTLK_DOMAIN_DATA, request().Long(1).Long(2).Long(100), 100, 16,
       [](void* p) { return ec_mxi_ioctl_domain_data(1, 2, 100, As<uint8_t>(p)); }},
  };
}

void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

LinkStream Answering(int32_t status, int32_t size, const std::vector<uint8_t>& record) {
  return LinkStream::Reply().Long(status).Long(size).Block(record.data(), record.size(), 1);
}

class EtherCatDescription : public PlayedCard, public ::testing::TestWithParam<Row> {};

TEST_P(EtherCatDescription, SendsItsWordsAndCopiesTheCardsRecord) {
  const Row& row = GetParam();
  const auto record = Pattern(row.count);
  player.Script(row.opcode, Answering(0, row.size_word, record));
  Target target;
  EXPECT_EQ(row.call(target.bytes), 0);
  ExpectRequest(0, row.opcode, row.request);
  EXPECT_EQ(target.all(), Copied(record, sizeof target.bytes));
}

TEST_P(EtherCatDescription, LeavesTheRecordAsItWasUnlessTheCardAnswersItsSize) {
  const Row& row = GetParam();
  const struct {
    int32_t status, size;
    int expected;
  } answers[] = {
      {7, row.size_word, 7},                         // the card's own status
      {0, row.size_word - 1, EC_MXI_SIZE_MISMATCH},  // one byte short
      {0, row.size_word + 4, EC_MXI_SIZE_MISMATCH},
      {0, 0, EC_MXI_SIZE_MISMATCH},
  };
  for (const auto& answer : answers) {
    SCOPED_TRACE(answer.size);
    player.Script(row.opcode, Answering(answer.status, answer.size, Pattern(row.count)));
    Target target;
    EXPECT_EQ(row.call(target.bytes), answer.expected);
    EXPECT_EQ(target.all(), Target().all());
  }
}

// The wait is for the card's result; when it ends without one, the answer is
// what the reply section held.
TEST_P(EtherCatDescription, AfterAFailedWaitTakesWhatTheReplySectionHolds) {
  const Row& row = GetParam();
  const auto stale = Answering(0, row.size_word, Pattern(row.count)).bytes();
  std::memcpy(sim.mailbox()->RxSection.buffer, stale.data(), stale.size());
  player.Script(row.opcode, Answer::TakeOnly());
  NearlyTripped(100);
  Target target;
  EXPECT_EQ(row.call(target.bytes), 0);
  EXPECT_GE(sim.card().FatalAccessErrors, kTripped);
  EXPECT_EQ(target.all(), Copied(Pattern(row.count), sizeof target.bytes));
}

TEST_P(EtherCatDescription, ANullRecordSendsNothing) {
  EXPECT_EQ(GetParam().call(nullptr), -4);
  EXPECT_TRUE(NothingSent());
}

INSTANTIATE_TEST_SUITE_P(Rows, EtherCatDescription, ::testing::ValuesIn(Rows()),
                         varix::test::RowName());

class EtherCatCommand : public PlayedCard, public ::testing::Test {};

TEST_F(EtherCatCommand, OptionTestAndAttachReturnTheCardsWord) {
  player.Script(EC_CHK_OPTION, LinkStream::Reply().Long(1));
  EXPECT_EQ(ec_chk_option(), 1);
  ExpectRequest(0, EC_CHK_OPTION, LinkStream::Request());

  player.Script(EC_ATTACH_MASTER, LinkStream::Reply().Long(-22));
  EXPECT_EQ(ec_mxi_attach_master(3), -22);
  ExpectRequest(1, EC_ATTACH_MASTER, LinkStream::Request().Long(3));
}

TEST_F(EtherCatCommand, SlaveStateReturnsZeroEvenWhenTheCardNeverAnswers) {
  const auto expected = LinkStream::Request().Long(1).Long(0xFFFF).Long(0x88);
  EXPECT_EQ(ec_mxi_ioctl_salve_state(1, 0xFFFF, 0x88), 0);
  ExpectRequest(0, EC_IOCTLK_SLAVE_STATE, expected);

  player.Script(EC_IOCTLK_SLAVE_STATE, Answer::TakeOnly());
  NearlyTripped(100);
  EXPECT_EQ(ec_mxi_ioctl_salve_state(1, 0xFFFF, 0x88), 0);
  ExpectRequest(1, EC_IOCTLK_SLAVE_STATE, expected);
  EXPECT_GE(sim.card().FatalAccessErrors, kTripped);
}

// The reply section holds the two words and 10232 bytes after them: that
// much arrives whole, and a larger request is not sent at all.
TEST_F(EtherCatCommand, DomainDataFetchesAtMostWhatTheReplySectionHolds) {
  const auto data = Pattern(EC_MXI_DOMAIN_DATA_MAX);
  player.Script(EC_IOCTLK_DOMAIN_DATA, Answering(0, 16, data));
  std::vector<uint8_t> target(EC_MXI_DOMAIN_DATA_MAX + 64, kUntouched);
  EXPECT_EQ(ec_mxi_ioctl_domain_data(1, 2, EC_MXI_DOMAIN_DATA_MAX, target.data()), 0);
  ExpectRequest(0, EC_IOCTLK_DOMAIN_DATA, LinkStream::Request().Long(1).Long(2).Long(10232));
  EXPECT_EQ(target, Copied(data, target.size()));

  std::vector<uint8_t> larger(EC_MXI_DOMAIN_DATA_MAX + 64, kUntouched);
  EXPECT_EQ(ec_mxi_ioctl_domain_data(1, 2, EC_MXI_DOMAIN_DATA_MAX + 1, larger.data()),
            EC_MXI_SIZE_MISMATCH);
  EXPECT_EQ(larger, std::vector<uint8_t>(larger.size(), kUntouched));
  EXPECT_FALSE(player.WaitForRequests(2, std::chrono::milliseconds(200)));
}

// Without a mailbox nothing can be asked: every command reports -4, the
// slave-state request included, and no record changes.
TEST(EtherCatWithoutMailbox, EveryCommandReturnsMinusFour) {
  SimCard sim("tx49,bank=1,os=hung");
  ASSERT_EQ(sim.open_result(), 39);
  for (const Row& row : Rows()) {
    SCOPED_TRACE(row.name);
    Target target;
    EXPECT_EQ(row.call(target.bytes), -4);
    EXPECT_EQ(target.all(), Target().all());
  }
  EXPECT_EQ(ec_chk_option(), -4);
  EXPECT_EQ(ec_mxi_attach_master(0), -4);
  EXPECT_EQ(ec_mxi_ioctl_salve_state(0, 1, 2), -4);
}

// The SII bit-field bytes of a slave: the member declared first is bit 0.
TEST(EtherCatRecords, SiiFlagsTakeTheirBitsInDeclarationOrder) {
  const struct {
    const char* member;
    uint8_t bit;
    uint8_t (*byte)();
  } cases[] = {
#define SII_BIT(Type, member, bit)                                                  \
  {#member, bit, [] {                                                               \
     Type flags;                                                                    \
     std::memset(&flags, 0, sizeof flags);                                          \
     flags.member = 1;                                                              \
     uint8_t byte;                                                                  \
     std::memcpy(&byte, &flags, 1);                                                 \
     return byte;                                                                   \
   }}
      SII_BIT(ec_sii_coe_details_t, enable_sdo, 0),
      SII_BIT(ec_sii_coe_details_t, enable_sdo_info, 1),
      SII_BIT(ec_sii_coe_details_t, enable_pdo_assign, 2),
      SII_BIT(ec_sii_coe_details_t, enable_pdo_configuration, 3),
      SII_BIT(ec_sii_coe_details_t, enable_upload_at_startup, 4),
      SII_BIT(ec_sii_coe_details_t, enable_sdo_complete_access, 5),
      SII_BIT(ec_sii_general_flags_t, enable_safeop, 0),
      SII_BIT(ec_sii_general_flags_t, enable_not_lrw, 1),
#undef SII_BIT
  };
  for (const auto& c : cases) EXPECT_EQ(c.byte(), 1u << c.bit) << c.member;
}

}  // namespace

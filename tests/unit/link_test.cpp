// The command link against a simulated card whose processor takes no
// command: the test plays the card on its mailbox.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <thread>

#include "card/quorio.h"
#include "hw/registers.h"
#include "card_player.h"
#include "platform/mmio.h"
#include "sim_card.h"
#include "varix/opcodes.h"

namespace varix::test {
namespace {

using std::chrono::milliseconds;

// Drives the command link of a simulated card that takes no commands itself, with a CardPlayer on
// the mailbox answering where a test needs it. A typical test scripts the player, resets the link
// pointers, writes arguments, posts an opcode and then checks the return value, the mailbox bytes
// and the FatalAccessErrors counter. That counter is shared by the waits: polls raise it, some
// outcomes clear it, and at this limit a wait fails. Later groups cover axis lists, a card without
// a mailbox, the doorbell and the liveness probe.
constexpr int kLimit = 50000;
// Both offsets count from the start of the mailbox. 28504 is a multiple of 8, while 130908 is only
// a multiple of 4, so the same items can be padded differently in a request and in a reply.
constexpr size_t kRequestOffset = 28504;
constexpr size_t kReplyOffset = 130908;
constexpr int32_t kOpcode = 12;

int32_t CommandWord(MXIDEV* mailbox) {
  // The other side of the mailbox runs on its own thread and the field is a plain int32_t, so
  // access goes through atomic_ref to avoid a data race.
  return std::atomic_ref<int32_t>(mailbox->TxSection.command).load();
}

void SetCommandWord(MXIDEV* mailbox, int32_t value) {
  std::atomic_ref<int32_t>(mailbox->TxSection.command).store(value);
}

char* MailboxByte(MXIDEV* mailbox, size_t offset) {
  return reinterpret_cast<char*>(mailbox) + offset;
}

std::vector<uint8_t> MailboxBytes(MXIDEV* mailbox, size_t offset, size_t count) {
  const auto* p = reinterpret_cast<const uint8_t*>(MailboxByte(mailbox, offset));
  return {p, p + count};
}

class LinkTest : public ::testing::Test {
 protected:
  // Must stay the first member: card and mailbox below are initialised from it, in declaration
  // order.
  SimCard sim{"gt64115,os=hung"};
  PciCard& card = sim.card();
  MXIDEV* mailbox = sim.mailbox();
};

TEST_F(LinkTest, ALongAndADoubleLeaveTheGapBetweenThemAlone) {
  CardPlayer player(mailbox);
  // Marks the gap before anything is written. A writer that cleared its padding would replace
  // these bytes with zeros.
  std::memset(MailboxByte(mailbox, 28508), 0xEE, 4);
  int32_t word = 0x11223344;
  double number = 1.5;
  card.RstMxiPtrs();
  card.LongToLink(&word);
  card.DoubleToLink(&number);
  card.OpCodeToLink(kOpcode);
  ASSERT_TRUE(player.WaitForRequests(1));

  const Request request = player.Requests()[0];
  EXPECT_EQ(request.opcode, kOpcode);
  std::vector<uint8_t> expected = LinkStream::Request().Long(word).Double(number).bytes();
  ASSERT_EQ(expected.size(), 16u);
  // LinkStream does not know the marker, so bytes 4 to 7 of the expected stream are set to it: the
  // long fills 0 to 3 and the double starts at 8.
  std::fill(expected.begin() + 4, expected.begin() + 8, 0xEE);
  EXPECT_EQ(request.Head(16), expected);  // 28504-28507, 28508-28511 untouched, 28512-28519
  EXPECT_EQ(request.DoubleAt(28512 - kRequestOffset), 1.5);
}

struct BlockCase {
  unsigned align;
  size_t block_offset;  // in the request section
};

// GoogleTest finds this overload by argument lookup and prints the parameter with it instead of
// dumping its raw bytes.
void PrintTo(const BlockCase& c, std::ostream* os) { *os << "align " << c.align; }

class LinkAlignment : public LinkTest, public ::testing::WithParamInterface<BlockCase> {};

// The byte moves the pointer from 28504 to 28505, and WriteLink rounds that up to the alignment
// before it copies. With alignment 4 the block starts at 28508 and the pointer ends at 28511, just
// past the three bytes.
TEST_P(LinkAlignment, PlacesTheBlockAfterAByte) {
  char byte = 'a';
  char block[] = {'x', 'y', 'z'};
  card.RstMxiPtrs();
  card.ByteToLink(&byte);
  card.WriteLink(block, sizeof block, GetParam().align);
  const size_t at = kRequestOffset + GetParam().block_offset;
  EXPECT_EQ(MailboxBytes(mailbox, at, 3), (std::vector<uint8_t>{'x', 'y', 'z'}));
  EXPECT_EQ(card.MXITxPtr.cptr, MailboxByte(mailbox, at + 3));
}

// An alignment of 0 is taken as 1.
INSTANTIATE_TEST_SUITE_P(Alignments, LinkAlignment,
                         ::testing::Values(BlockCase{1, 1}, BlockCase{2, 2}, BlockCase{4, 4},
                                           BlockCase{8, 8}, BlockCase{0, 1}));

TEST_F(LinkTest, RepliesAreReadByTheAlignmentRuleFromTheReplySection) {
  CardPlayer player(mailbox);
  const char block[] = "block";
  // The script has to be in place before the opcode is posted, because the player may answer as
  // soon as it sees the command.
  player.Script(kOpcode,
                LinkStream::Reply().Long(7).Double(2.5).Byte(1).Byte(9).Block(block, 6, 8));
  card.RstMxiPtrs();
  ASSERT_EQ(card.OpCodeToLinkW(kOpcode), 0);

  int32_t word = 0;
  double number = 0;
  char byte = 0;
  char text[6] = {};
  // The readers return the size of the item they consumed, here 4, 8 and 1. ByteFromLinkVoid drops
  // the byte 1, so the next read yields 9.
  EXPECT_EQ(card.LongFromLink(&word), 4);
  EXPECT_EQ(card.DoubleFromLink(&number), 8);
  EXPECT_EQ(card.ByteFromLinkVoid(), 1);
  EXPECT_EQ(card.ByteFromLink(&byte), 1);
  card.ReadLink(text, sizeof text, 8);
  EXPECT_EQ(word, 7);
  EXPECT_EQ(number, 2.5);
  EXPECT_EQ(byte, 9);
  EXPECT_STREQ(text, "block");

  double at_130912;
  std::memcpy(&at_130912, MailboxByte(mailbox, 130912), sizeof at_130912);
  EXPECT_EQ(at_130912, 2.5);
  // The long ends at 130912, already a multiple of 8, so the double follows without a gap and ends
  // at 130920. The two bytes take 130920 and 130921, and the block rounds 130922 up to 130928.
  EXPECT_EQ(card.MXIRxPtr.cptr, MailboxByte(mailbox, 130928 + 6));
}

TEST_F(LinkTest, WritersDropWhatDoesNotFitTheRequestSection) {
  // The result word lies directly behind the request buffer, so a writer that ran over the end
  // would change it.
  const int32_t result_before = mailbox->RxSection.result;
  // Leaves two bytes free: the long must round 102398 up to 102400, where the section ends, while
  // a single byte would still find room.
  std::vector<char> fill(MXI_TX_BUFFER_SIZE - 2, 'f');
  card.RstMxiPtrs();
  card.WriteLink(fill.data(), fill.size(), 1);
  int32_t word = -1;
  char byte = 'b';
  card.LongToLink(&word);  // would need bytes 102400-102403
  card.ByteToLink(&byte);  // would fit, but comes after a dropped item
  EXPECT_EQ(MailboxBytes(mailbox, kRequestOffset + fill.size(), 2), (std::vector<uint8_t>{0, 0}));
  EXPECT_EQ(mailbox->RxSection.result, result_before);
  // A dropped item parks the pointer at the end of the buffer. This is what makes the later byte
  // drop too, so a request never continues behind a hole.
  EXPECT_EQ(card.MXITxPtr.cptr, mailbox->TxSection.buffer + MXI_TX_BUFFER_SIZE);

  card.RstMxiPtrs();
  std::vector<char> whole(MXI_TX_BUFFER_SIZE, 'w');
  // Exactly full is still accepted. The section starts at a multiple of 8, so alignment 8 costs no
  // padding here.
  card.WriteLink(whole.data(), whole.size(), 8);
  EXPECT_EQ(mailbox->TxSection.buffer[MXI_TX_BUFFER_SIZE - 1], 'w');
  EXPECT_EQ(mailbox->RxSection.result, result_before);
}

TEST_F(LinkTest, ReadersGiveZerosPastTheReplySection) {
  std::memset(mailbox->RxSection.buffer, 'r', MXI_RX_BUFFER_SIZE);
  // One byte more than the section holds. The whole block must come back as zeros, with no partial
  // copy of the 'r' bytes in front.
  std::vector<char> too_long(MXI_RX_BUFFER_SIZE + 1, 'x');
  card.RstMxiPtrs();
  card.ReadLink(too_long.data(), too_long.size(), 1);
  EXPECT_EQ(std::count(too_long.begin(), too_long.end(), 0), static_cast<long>(too_long.size()));

  card.RstMxiPtrs();
  std::vector<char> whole(MXI_RX_BUFFER_SIZE, 'x');
  // Alignment 4 fits because the reply starts at 130908. Alignment 8 would skip to 130912 and
  // leave four bytes too few for the whole section.
  card.ReadLink(whole.data(), whole.size(), 4);
  EXPECT_EQ(std::count(whole.begin(), whole.end(), 'r'), static_cast<long>(whole.size()));
  int32_t word = -1;
  // The return value is still the item size at the end of the section, so it cannot tell a caller
  // that the data ran out. Only the zero shows it.
  EXPECT_EQ(card.LongFromLink(&word), 4);
  EXPECT_EQ(word, 0);
}

// The four waits, each started with the counter near or at its limit and a
// card that never answers.
struct WaitCase {
  // Becomes part of the test name, so it may hold only letters and digits and must be unique
  // within the suite.
  std::string name;
  std::function<int(PciCard&)> call;
  int failure;
  // True when the call posts kOpcode itself. It decides which command word the test starts from
  // and whether the post is checked afterwards.
  bool posts;
};

void PrintTo(const WaitCase& c, std::ostream* os) { *os << c.name; }

class LinkWaitAtTheLimit : public LinkTest,
                       public ::testing::WithParamInterface<std::tuple<WaitCase, int>> {};

TEST_P(LinkWaitAtTheLimit, FailsAfterAtMostOnePollAndStillPosts) {
  const auto& [wait, start] = GetParam();
  // TxWaitCommand waits for the word to become 0, so it needs a leftover command to wait on. The
  // posting calls start from 0 and then wait on the opcode they wrote themselves.
  SetCommandWord(mailbox, wait.posts ? 0 : 5);  // a previous command nobody takes
  // Cleared first, so that the doorbell value checked below can only come from this post.
  card.irflag1_ = 0;
  card.FatalAccessErrors = start;

  EXPECT_EQ(wait.call(card), wait.failure);
  EXPECT_EQ(card.FatalAccessErrors, kLimit);  // 49999 polls once, 50000 not at all
  if (wait.posts) {
    EXPECT_EQ(CommandWord(mailbox), kOpcode);
    EXPECT_EQ(card.irflag1_, kDoorbellCommand);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Waits, LinkWaitAtTheLimit,
    ::testing::Combine(
        ::testing::Values(
            WaitCase{"Transmit", [](PciCard& c) { return c.TxWaitCommand(); }, -3, false},
            WaitCase{"Taken", [](PciCard& c) { return c.OpCodeToLinkC(kOpcode); }, -4, true},
            WaitCase{"Result", [](PciCard& c) { return c.OpCodeToLinkW(kOpcode); }, -4, true},
            WaitCase{"ResultOrCode", [](PciCard& c) { return c.OpCodeToLinkZ(kOpcode); }, -4,
                     true}),
        ::testing::Values(kLimit - 1, kLimit)),
    [](const auto& info) {
      // Joins the two halves of the tuple into names such as Transmit49999 and Transmit50000,
      // which keeps the eight combinations distinct.
      return std::get<0>(info.param).name + std::to_string(std::get<1>(info.param));
    });

// The waits look at the card as each poll runs, yet a poll that finds no
// answer still waits its 0.0001 s: the last 1000 polls before the trip
// last some 0.1 s, so 50000 of them bound a silent card to about 5 s.
class LinkSilentCard : public LinkTest, public ::testing::WithParamInterface<WaitCase> {};

TEST_P(LinkSilentCard, EachPollWaitsItsTimeBeforeTheCounterTrips) {
  SetCommandWord(mailbox, GetParam().posts ? 0 : 5);  // a previous command nobody takes
  // Leaves 1000 polls of 0.0001 s, about 100 ms. The check below asks for 95 ms to allow for clock
  // granularity.
  card.FatalAccessErrors = kLimit - 1000;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(GetParam().call(card), GetParam().failure);
  EXPECT_EQ(card.FatalAccessErrors, kLimit);
  EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(95));
}

INSTANTIATE_TEST_SUITE_P(
    Waits, LinkSilentCard,
    ::testing::Values(
        WaitCase{"Transmit", [](PciCard& c) { return c.TxWaitCommand(); }, -3, false},
        WaitCase{"Result", [](PciCard& c) { return c.OpCodeToLinkW(kOpcode); }, -4, true},
        WaitCase{"ResultOrCode", [](PciCard& c) { return c.OpCodeToLinkZ(kOpcode); }, -4, true}),
    [](const auto& info) { return info.param.name; });

// Card time passes fast: each poll's delay is short, the count of polls the
// link's own.
TEST_F(LinkTest, FiftyThousandPollsTripTheCounterUntilItIsCleared) {
  sim.QuickenCardTime(100);
  CardPlayer player(mailbox);
  // Each script entry serves one command. The two posts below use up both entries, so the third
  // command gets the player's ordinary answer and succeeds.
  player.Script(kOpcode, Answer::TakeOnly());
  player.Script(kOpcode, Answer::TakeOnly());
  card.RstMxiPtrs();
  EXPECT_EQ(card.OpCodeToLinkW(kOpcode), -4);
  EXPECT_EQ(card.FatalAccessErrors, kLimit);

  // Tripped: the next command fails at once, yet it is posted.
  card.RstMxiPtrs();
  EXPECT_EQ(card.OpCodeToLinkW(kOpcode), -4);
  EXPECT_TRUE(player.WaitForRequests(2));

  // Without this explicit clear the counter would still stand at the limit, and a wait that starts
  // there fails without polling.
  qv_ClearFatalAccessErrors(sim.number());
  EXPECT_EQ(card.FatalAccessErrors, 0);
  card.RstMxiPtrs();
  EXPECT_EQ(card.OpCodeToLinkW(kOpcode), 0);
}

TEST_F(LinkTest, ARefusalEndsTheResultWaitWithoutClearingTheCounter) {
  CardPlayer player(mailbox);
  player.Script(kOpcode, LinkStream::Reply(), -1);
  card.RstMxiPtrs();  // clears the counter: the previous command was taken
  // Set after RstMxiPtrs, which would otherwise wipe it. A start value other than 0 lets the test
  // tell a cleared counter from one that was left alone.
  card.FatalAccessErrors = 10;
  EXPECT_EQ(card.OpCodeToLinkW(kOpcode), -1);
  // The polls before the answer were counted and stay counted: OpCodeToLinkW returns the -1 but
  // does not take it as a sign of a healthy link. OpCodeToLinkZ differs, as the next test shows.
  EXPECT_GT(card.FatalAccessErrors, 10);
}

class LinkCardCode : public LinkTest, public ::testing::WithParamInterface<int32_t> {};

TEST_P(LinkCardCode, IsPassedThroughAndClearsTheCounter) {
  CardPlayer player(mailbox);
  player.Script(kOpcode, LinkStream::Reply(), GetParam());
  card.RstMxiPtrs();  // clears the counter: the previous command was taken
  card.FatalAccessErrors = 10;
  // A result equal to the posted opcode means success and is turned into 0. Other codes, such as 7
  // or -1, reach the caller unchanged, and even -1 resets the counter here.
  EXPECT_EQ(card.OpCodeToLinkZ(kOpcode), GetParam() == kOpcode ? 0 : GetParam());
  EXPECT_EQ(card.FatalAccessErrors, 0);
}

INSTANTIATE_TEST_SUITE_P(Codes, LinkCardCode, ::testing::Values(7, -1, kOpcode));

TEST_F(LinkTest, ALateAnswerIsAwaitedAndClearsTheCounter) {
  CardPlayer player(mailbox);
  // At 0.0001 s a poll, 30 ms is some 300 polls: enough to raise the counter above 10, yet far
  // from the limit.
  player.Script(kOpcode, LinkStream::Reply().Long(3), std::nullopt, milliseconds(30));
  player.Script(kOpcode + 1, Answer::TakeOnly(milliseconds(30)));
  card.RstMxiPtrs();  // clears the counter: the previous command was taken
  card.FatalAccessErrors = 10;
  EXPECT_EQ(card.OpCodeToLinkW(kOpcode), 0);
  EXPECT_EQ(card.FatalAccessErrors, 0);

  card.RstMxiPtrs();  // clears the counter: the previous command was taken
  card.FatalAccessErrors = 10;
  // OpCodeToLinkC waits for the command to be taken, not for a result, so a TakeOnly answer is
  // enough for it to succeed.
  EXPECT_EQ(card.OpCodeToLinkC(kOpcode + 1), 0);
  EXPECT_EQ(card.FatalAccessErrors, 0);
}

struct CommandWordCase {
  int32_t command;
  int counter_after;  // from 10
};

void PrintTo(const CommandWordCase& c, std::ostream* os) { *os << "command " << c.command; }

class LinkTransmitWait : public LinkTest, public ::testing::WithParamInterface<CommandWordCase> {};

TEST_P(LinkTransmitWait, SucceedsOnZeroOnly) {
  SetCommandWord(mailbox, GetParam().command);
  card.FatalAccessErrors = 10;
  // Both cases return 0, so the return value does not separate them. Only the counter does: a
  // command word of 0 resets it to 0, and -2 leaves it at 10.
  EXPECT_EQ(card.TxWaitCommand(), 0);
  EXPECT_EQ(card.FatalAccessErrors, GetParam().counter_after);
}

// A negative command word ends the wait but is no success.
INSTANTIATE_TEST_SUITE_P(CommandWords, LinkTransmitWait,
                         ::testing::Values(CommandWordCase{0, 0}, CommandWordCase{-2, 10}));

struct AxisListCase {
  // The low part is the axis count, and the flags sit in the top bits. Bit 31 announces one more
  // word and bit 29 two more, so 0xA0000001 sends 1 + 1 + 2 = 4 words from san. Bit 30 adds none
  // and survives the call.
  uint32_t unoa;
  std::vector<int32_t> sent;
  uint32_t unoa_after;
};

void PrintTo(const AxisListCase& c, std::ostream* os) { *os << "unoa 0x" << std::hex << c.unoa; }

class LinkAxisList : public LinkTest, public ::testing::WithParamInterface<AxisListCase> {};

TEST_P(LinkAxisList, SendsTheAnnouncedWordsAndClearsFlags31And29) {
  AS as{};
  as.unoa = static_cast<int32_t>(GetParam().unoa);
  // Gives each entry its own value, so a skipped, repeated or reordered axis shows up in the
  // mailbox bytes.
  for (int i = 0; i < AS_MAX_AXES; ++i) as.san[i] = 100 + i;
  card.RstMxiPtrs();
  qvMXI_SendAchsTab(sim.number(), &as);

  LinkStream expected = LinkStream::Request();
  for (int32_t word : GetParam().sent) expected.Long(word);
  // The first word sent still carries the flags. They are cleared in the caller's record only,
  // which the last check compares with unoa_after.
  EXPECT_EQ(MailboxBytes(mailbox, kRequestOffset, expected.bytes().size()), expected.bytes());
  EXPECT_EQ(card.MXITxPtr.cptr, mailbox->TxSection.buffer + expected.bytes().size());
  EXPECT_EQ(static_cast<uint32_t>(as.unoa), GetParam().unoa_after);
}

// Takes int64_t because a literal such as 0x80000002 does not fit int32_t and would be a narrowing
// error in a braced list. The cast keeps the bit pattern.
std::vector<int32_t> Words(std::initializer_list<int64_t> words) {
  std::vector<int32_t> out;
  for (int64_t w : words) out.push_back(static_cast<int32_t>(w));
  return out;
}

// A count beyond the record sends zeros for the words past san[17].
INSTANTIATE_TEST_SUITE_P(
    Lists, LinkAxisList,
    ::testing::Values(AxisListCase{3, Words({3, 100, 101, 102}), 3},
                      AxisListCase{0x80000002, Words({0x80000002, 100, 101, 102}), 2},
                      AxisListCase{0x20000001, Words({0x20000001, 100, 101, 102}), 1},
                      AxisListCase{0xA0000001, Words({0xA0000001, 100, 101, 102, 103}), 1},
                      AxisListCase{0x40000001, Words({0x40000001, 100}), 0x40000001},
                      AxisListCase{20, Words({20, 100, 101, 102, 103, 104, 105, 106, 107, 108,
                                              109, 110, 111, 112, 113, 114, 115, 116, 117, 0,
                                              0}),
                                   20}));

TEST(LinkWithoutMailbox, WritesNothingWaitsNotAndReadsZeros) {
  SimCard sim("tx49,bank=1,os=hung");
  ASSERT_EQ(sim.open_result(), 39);
  PciCard& card = sim.card();
  // A copy of the first 1 M of the window, taken after the open. Comparing it at the end shows
  // that no writer fell back to some other address in card RAM.
  std::vector<char> before(static_cast<char*>(sim.window()),
                           static_cast<char*>(sim.window()) + 0x100000);

  card.RstMxiPtrs();
  EXPECT_EQ(card.MXITxPtr.cptr, nullptr);
  EXPECT_EQ(card.MXIRxPtr.cptr, nullptr);
  int32_t word = 5;
  card.LongToLink(&word);
  // Without a mailbox the calls report success at once and count no poll, so the return value does
  // not prove that a command was delivered.
  EXPECT_EQ(card.OpCodeToLinkW(kOpcode), 0);
  EXPECT_EQ(card.OpCodeToLinkZ(kOpcode), 0);
  EXPECT_EQ(card.TxWaitCommand(), 0);
  EXPECT_EQ(card.LongFromLink(&word), 4);
  EXPECT_EQ(word, 0);
  EXPECT_EQ(card.FatalAccessErrors, 0);
  EXPECT_TRUE(std::equal(before.begin(), before.end(), static_cast<char*>(sim.window())));
}

TEST(LinkDoorbell, IsTheTx49RegisterAfterEveryOpcode) {
  SimCard sim("tx49,os=hung");
  // The doorbell is a device register, so it is read through mmio_read32, not through the pointer
  // itself.
  auto* doorbell = static_cast<char*>(sim.card().K5Devices.pApp[TX49Ndx1M]) + tx49::kDoorbell;
  ASSERT_EQ(sim.card().irflag1, reinterpret_cast<unsigned*>(doorbell));
  EXPECT_EQ(mmio_read32(doorbell) & kDoorbellCommand, 0u);
  sim.card().OpCodeToLink(kOpcode);
  EXPECT_EQ(CommandWord(sim.mailbox()), kOpcode);
  EXPECT_EQ(mmio_read32(doorbell) & kDoorbellCommand, kDoorbellCommand);
}

// --- Liveness probe ----------------------------------------------------------

double SecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

TEST_F(LinkTest, ProbeOfARunningCardPostsTheDummyOpcodeAlone) {
  CardPlayer player(mailbox);
  card.RstMxiPtrs();
  char* tx = card.MXITxPtr.cptr;
  card.FatalAccessErrors = 10;
  // The probe returns as soon as the command is taken and expects no result. It also skips
  // RstMxiPtrs, which is why the counter stays at 10 and the write pointer does not move.
  EXPECT_EQ(qvMXI_CheckOrvexRunning(sim.number(), 0.1), 1);
  ASSERT_EQ(player.Requests().size(), 1u);
  EXPECT_EQ(player.Requests()[0].opcode, DUMMY);
  EXPECT_EQ(card.FatalAccessErrors, 10);
  EXPECT_EQ(card.MXITxPtr.cptr, tx);
}

TEST_F(LinkTest, ProbeOfACardThatNeverTakesWaitsTheWholeTime) {
  CardPlayer player(mailbox);
  player.Script(DUMMY, Answer::Ignore());
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(qvMXI_CheckOrvexRunning(sim.number(), 0.3), 0);
  EXPECT_GE(SecondsSince(start), 0.28);
  // The probe does not withdraw its command after a timeout, so DUMMY is still in the command word
  // for whoever posts next.
  EXPECT_EQ(CommandWord(mailbox), DUMMY);
}

struct ProbeCase {
  double timeout;
  int take_after_ms;
  int running;
};

void PrintTo(const ProbeCase& c, std::ostream* os) {
  *os << c.timeout << " s, taken after " << c.take_after_ms << " ms";
}

class LinkProbeTime : public LinkTest, public ::testing::WithParamInterface<ProbeCase> {};

// 0.3 s is two slices of 0.1 s and a rest of about 0.1 s; a take at 0.25 s
// is seen only in the rest.
TEST_P(LinkProbeTime, WatchesTheSlicesAndTheRest) {
  CardPlayer player(mailbox);
  player.Script(DUMMY, Answer::TakeOnly(milliseconds(GetParam().take_after_ms)));
  // With 0.2 s the probe has given up 50 ms before the take at 250 ms. With 0.25 s the take at 150
  // ms falls into the second slice.
  EXPECT_EQ(qvMXI_CheckOrvexRunning(sim.number(), GetParam().timeout), GetParam().running);
}

INSTANTIATE_TEST_SUITE_P(Splits, LinkProbeTime,
                         ::testing::Values(ProbeCase{0.3, 250, 1}, ProbeCase{0.2, 250, 0},
                                           ProbeCase{0.25, 150, 1}));

// A negative duration: the probe posts and looks once.
TEST_F(LinkTest, ProbeWithANegativeDurationLooksOnce) {
  CardPlayer player(mailbox);
  player.Script(DUMMY, Answer::Ignore());
  EXPECT_EQ(qvMXI_CheckOrvexRunning(sim.number(), -1.0), 0);
  EXPECT_TRUE(player.WaitForRequests(1));
  EXPECT_EQ(CommandWord(mailbox), DUMMY);
}

TEST_F(LinkTest, ProbeWithTheDriverClosedPostsNothing) {
  CardPlayer player(mailbox);
  MiniPortDriverOpened = 0;
  const int running = qvMXI_CheckOrvexRunning(sim.number(), 0.1);
  // Restored before the checks, because the flag is global and later tests in this process need
  // the driver open.
  MiniPortDriverOpened = 1;
  EXPECT_EQ(running, 0);
  EXPECT_EQ(CommandWord(mailbox), 0);
  EXPECT_TRUE(player.Requests().empty());
}

TEST(LinkProbe, ACardWithAStoppedTimerIsNotProbed) {
  SimCard sim("gt64115,os=hung,timer=stop");
  CardPlayer player(sim.mailbox());
  EXPECT_EQ(qvMXI_CheckOrvexRunning(sim.number(), 0.1), 0);
  EXPECT_EQ(CommandWord(sim.mailbox()), 0);
  EXPECT_TRUE(player.Requests().empty());
}

TEST_F(LinkTest, ProbeHoldsTheCardMutexWhileItWatches) {
  // The mutex name is visible to other processes, so the process id keeps test runs in parallel
  // from blocking each other.
  const std::string name = "VarixLinkTest" + std::to_string(getpid());
  QuorMutex[sim.number()] = os::NamedMutex::Create(name.c_str());
  ASSERT_NE(QuorMutex[sim.number()], nullptr);
  CardPlayer player(mailbox);
  // Keeps the probe watching for 200 ms, which gives the other thread time to try the mutex while
  // it is held.
  player.Script(DUMMY, Answer::TakeOnly(milliseconds(200)));

  std::atomic<bool> held_meanwhile{false};
  std::thread other([&] {
    // Once the request has been seen, the probe has posted and is in its watch. Trying the mutex
    // earlier could find it still free.
    player.WaitForRequests(1);
    held_meanwhile = QuorMutex[sim.number()]->WaitFor(0) == os::NamedMutex::Wait::Timeout;
  });
  EXPECT_EQ(qvMXI_CheckOrvexRunning(sim.number(), 1.0), 1);
  other.join();
  EXPECT_TRUE(held_meanwhile);

  // Tried from a separate thread, so the lock cannot succeed merely because the main thread still
  // owns it.
  std::thread after([&] {
    EXPECT_TRUE(os::Owns(QuorMutex[sim.number()]->WaitFor(0)));
    QuorMutex[sim.number()]->Release();
  });
  after.join();
  // The global pointer is dropped only after both threads have joined, as they use it. The name is
  // then removed so that nothing outlives the test.
  QuorMutex[sim.number()] = nullptr;
  os::NamedMutex::Remove(name.c_str());
}

TEST_F(LinkTest, PostUnderTheMutexNeitherResetsNorWaits) {
  card.RstMxiPtrs();
  int32_t word = 1;
  card.LongToLink(&word);
  char* tx = card.MXITxPtr.cptr;
  card.FatalAccessErrors = 10;
  // No player runs here, so the command is never taken. A reset would move the pointer back over
  // the long, and a wait would raise the counter above 10.
  qvMXI_OpCodeToLinkMTX(sim.number(), 1011);
  EXPECT_EQ(CommandWord(mailbox), 1011);
  EXPECT_EQ(card.MXITxPtr.cptr, tx);
  EXPECT_EQ(card.FatalAccessErrors, 10);
}

}  // namespace
}  // namespace varix::test

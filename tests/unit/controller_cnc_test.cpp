// The CNC task commands with the test playing the card: the task controls
// and the status record, and the task buffer through the link (up to 1000
// bytes) or through the area of the shared RAM window that the card names.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "played_card.h"
#include "varix/cnc.h"
#include "varix/varix.h"

namespace {

using varix::test::Answer;
using varix::test::kTripped;
using varix::test::LinkStream;
using varix::test::PlayedCard;
using varix::test::SimCard;

constexpr int32_t kArea = 0x100000;    // an area of the window, clear of the mailbox
constexpr int32_t kTask = 3;

std::vector<char> Bytes(size_t count, int seed) {
  std::vector<char> bytes(count);
  for (size_t i = 0; i < count; ++i) bytes[i] = static_cast<char>(i * 7 + seed);
  return bytes;
}

// Above 1000 bytes the card names an area of its shared RAM window. An area
// that is not wholly inside the window is none: nothing is copied.
struct WindowCase {
  const char* name;
  int32_t status;
  int32_t offset;  // counted back from the window's end when from_end
  bool from_end;
  int result;
  bool copied;
};

class CncCommand : public PlayedCard, public ::testing::Test {
 protected:
  char* Window(int32_t offset) { return sim.window() + offset; }
  uint32_t WindowSize() { return qv_GetDevSizeRAM(sim.number()); }
  // The card's area, filled with a pattern the commands must not leave
  // behind where they write and must not change where they do not.
  // At most `count` bytes, as many as the window holds from `offset`.
  std::vector<char> FillArea(int32_t offset, size_t count) {
    count = std::min<size_t>(count, WindowSize() - offset);
    const std::vector<char> bytes = Bytes(count, 90);
    std::memcpy(Window(offset), bytes.data(), count);
    return bytes;
  }
  std::vector<char> Area(int32_t offset, size_t count) {
    return std::vector<char>(Window(offset), Window(offset) + count);
  }
  int32_t Offset(const WindowCase& w) {
    return w.from_end ? static_cast<int32_t>(WindowSize()) - w.offset : w.offset;
  }
  // Where a case's copy lands, or would land: the named area when it
  // starts inside the window, else a sample area.
  int32_t Watched(int32_t offset) {
    return offset > 0 && static_cast<uint32_t>(offset) < WindowSize() ? offset : kArea;
  }
  // The first request took `opcode` and held `sent` and nothing after it.
  void ExpectFirstRequest(int32_t opcode, const LinkStream& sent) {
    ASSERT_TRUE(player.WaitForRequests(1));
    const auto request = player.Requests().at(0);
    EXPECT_EQ(request.opcode, opcode);
    std::vector<uint8_t> expected = sent.bytes();
    expected.resize(expected.size() + 16, 0);
    EXPECT_EQ(request.Head(expected.size()), expected);
  }
  // The request of a buffer command: the task number and the size.
  static LinkStream Described(int32_t size) { return LinkStream::Request().Long(kTask).Long(size); }
};

// The task controls and the status read: the task number, nothing else,
// and a wait for the card's result.
TEST_F(CncCommand, TaskCommandsSendTheTaskAndWaitForTheResult) {
  const struct {
    const char* name;
    int32_t opcode;
    void (*call)(int32_t);
  } controls[] = {{"startcnct", STARTCNCT, startcnct},
                  {"stopcnct", STOPCNCT, stopcnct},
                  {"contcnct", CONTCNCT, contcnct},
                  {"stepcnct", STEPCNCT, stepcnct},
                  {"rdcncts", RDCNCTS, [](int32_t task) {
                     CNCTS status;
                     rdcncts(task, &status);
                   }}};
  for (const auto& control : controls) {
    SCOPED_TRACE(control.name);
    // A card that takes the command and never answers: the link gives up.
    player.Script(control.opcode, Answer::TakeOnly());
    NearlyTripped();
    const size_t seen = player.Requests().size();
    control.call(-7);
    ASSERT_TRUE(player.WaitForRequests(seen + 1));
    const auto request = player.Requests().at(seen);
    EXPECT_EQ(request.opcode, control.opcode);
    EXPECT_EQ(request.Head(12), LinkStream::Request().Long(-7).Long(0).Long(0).bytes());
    EXPECT_GE(sim.card().FatalAccessErrors, kTripped);
    WaitUntilTaken();
    qv_ClearFatalAccessErrors(sim.number());
  }
}

TEST_F(CncCommand, RdcnctsReadsTheStatusRecordAlsoAfterAFailedWait) {
  const CNCTS answered = {11, 22, 33, 1, 44};
  player.Script(RDCNCTS, LinkStream::Reply().Block(&answered, sizeof answered, 4));
  CNCTS status;
  std::memset(&status, 0x5A, sizeof status);
  rdcncts(kTask, &status);
  EXPECT_EQ(std::memcmp(&status, &answered, sizeof status), 0);

  // No answer: the record holds the receive buffer's old bytes.
  const CNCTS stale = {-1, -2, -3, -4, -5};
  std::memcpy(sim.mailbox()->RxSection.buffer, &stale, sizeof stale);
  player.Script(RDCNCTS, Answer::TakeOnly());
  NearlyTripped();
  rdcncts(kTask, &status);
  EXPECT_EQ(std::memcmp(&status, &stale, sizeof status), 0);
}

// Up to 1000 bytes the buffer travels in the link; the card's status word
// decides whether the reply's bytes are taken.
TEST_F(CncCommand, RdcbcnctReadsABufferOfUpTo1000BytesFromTheLink) {
  const std::vector<char> answered = Bytes(1000, 1);
  for (const int32_t status : {0, 9}) {
    SCOPED_TRACE(status);
    player.Script(RDCBCNCT,
                  LinkStream::Reply().Long(status).Block(answered.data(), answered.size(), 8));
    std::vector<char> buffer(1000, 0x5A);
    CBCNCT c{kTask, 1000, buffer.data()};
    EXPECT_EQ(rdcbcnct(&c), status);
    EXPECT_EQ(buffer, status == 0 ? answered : std::vector<char>(1000, 0x5A));
  }
  ExpectFirstRequest(RDCBCNCT, Described(1000));
}

TEST_F(CncCommand, WrcbcnctSendsABufferOfUpTo1000BytesInTheLink) {
  const struct {
    int32_t status;  // the card's
    int result;
  } cases[] = {{WRCBCNCT, 0}, {0, 0}, {5, 5}, {-3, -3}};
  std::vector<char> buffer = Bytes(12, 3);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    player.Script(WRCBCNCT, LinkStream::Reply().Long(c.status));
    CBCNCT d{kTask, 12, buffer.data()};
    EXPECT_EQ(wrcbcnct(&d), c.result);
  }
  ExpectFirstRequest(WRCBCNCT, Described(12).Block(buffer.data(), buffer.size(), 8));
}

const WindowCase kWindowCases[] = {
    {"area", 0, kArea, false, 0, true},
    {"card status", 7, kArea, false, 7, false},
    {"offset 0", 0, 0, false, 4, false},
    {"negative offset", 0, -8, false, 4, false},
    {"area at the window's end", 0, 1001, true, 0, true},
    {"area past the window's end", 0, 1000, true, 4, false},
    {"offset past the window", 0, 0x7FFFFFFF, false, 4, false},
};

TEST_F(CncCommand, RdcbcnctAbove1000BytesCopiesFromTheCardsArea) {
  for (const WindowCase& w : kWindowCases) {
    SCOPED_TRACE(w.name);
    const int32_t offset = Offset(w);
    const std::vector<char> card = FillArea(Watched(offset), 1001);
    player.Script(RDCBCNCT_SHMEM, LinkStream::Reply().Long(w.status).Long(offset));
    std::vector<char> buffer(1001, 0x5A);
    CBCNCT c{kTask, 1001, buffer.data()};
    EXPECT_EQ(rdcbcnct(&c), w.result);
    EXPECT_EQ(buffer, w.copied ? card : std::vector<char>(1001, 0x5A));
  }
  ExpectFirstRequest(RDCBCNCT_SHMEM, Described(1001));
}

TEST_F(CncCommand, WrcbcnctAbove1000BytesCopiesIntoTheCardsArea) {
  const std::vector<char> buffer = Bytes(1001, 5);
  std::vector<WindowCase> cases(std::begin(kWindowCases), std::end(kWindowCases));
  cases.push_back({"status 63", WRCBCNCT, kArea, false, 0, false});
  for (const WindowCase& w : cases) {
    SCOPED_TRACE(w.name);
    const int32_t offset = Offset(w);
    const int32_t area = Watched(offset);
    const std::vector<char> before = FillArea(area, 1001);
    player.Script(RDCBCNCT_SHMEM, LinkStream::Reply().Long(w.status).Long(offset));
    CBCNCT c{kTask, 1001, const_cast<char*>(buffer.data())};
    EXPECT_EQ(wrcbcnct(&c), w.result);
    EXPECT_EQ(Area(area, before.size()), w.copied ? buffer : before);
  }
  ExpectFirstRequest(RDCBCNCT_SHMEM, Described(1001));
}

// Without a shared RAM window a buffer above 1000 bytes is not asked for.
TEST_F(CncCommand, WithoutAWindowLargeBuffersReturn4AndPostNothing) {
  std::vector<char> buffer(2000, 0x5A);
  CBCNCT c{kTask, 2000, buffer.data()};
  void* const window = sim.card().K5Devices.pApp[0];
  sim.card().K5Devices.pApp[0] = nullptr;
  EXPECT_EQ(rdcbcnct(&c), 4);
  EXPECT_EQ(wrcbcnct(&c), 4);
  sim.card().K5Devices.pApp[0] = window;
  EXPECT_EQ(buffer, std::vector<char>(2000, 0x5A));
  EXPECT_TRUE(NothingSent());
}

// What cannot be described sends nothing and reports -4; an empty buffer
// needs no bytes.
TEST_F(CncCommand, ABufferThatCannotBeDescribedSendsNothing) {
  char byte = 0;
  CBCNCT negative{kTask, -1, &byte};
  CBCNCT null_bytes{kTask, 5, nullptr};
  for (CBCNCT* c : {&negative, &null_bytes, static_cast<CBCNCT*>(nullptr)}) {
    EXPECT_EQ(rdcbcnct(c), -4);
    EXPECT_EQ(wrcbcnct(c), -4);
  }
  rdcncts(kTask, nullptr);
  EXPECT_TRUE(NothingSent());

  CBCNCT empty{kTask, 0, nullptr};
  player.Script(RDCBCNCT, LinkStream::Reply().Long(0));
  EXPECT_EQ(rdcbcnct(&empty), 0);
  ExpectFirstRequest(RDCBCNCT, Described(0));
}

TEST(CncWithoutMailbox, BufferCommandsReportMinus4) {
  SimCard sim("tx49,bank=1,os=hung");
  ASSERT_EQ(sim.open_result(), 39);
  std::vector<char> buffer(2000, 0x5A);
  for (const int32_t size : {10, 2000}) {
    CBCNCT c{kTask, size, buffer.data()};
    EXPECT_EQ(rdcbcnct(&c), -4);
    EXPECT_EQ(wrcbcnct(&c), -4);
  }
  EXPECT_EQ(buffer, std::vector<char>(2000, 0x5A));
}

}  // namespace

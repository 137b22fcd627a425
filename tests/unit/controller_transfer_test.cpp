// The system-file transfer: where txbf finds its file, what crosses the
// link in one request (txbf) or in chunks (txbf2), and the failure codes.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "card_player.h"
#include "controller/quorsrvr.h"
#include "sim_card.h"
#include "test_env.h"
#include "varix/varix.h"

namespace {

using varix::test::Answer;
using varix::test::CardPlayer;
using varix::test::LinkStream;
using varix::test::ScopedEnv;
using varix::test::SimCard;
using varix::test::TempDir;

constexpr auto kNoRequest = std::chrono::milliseconds(200);
constexpr size_t kChunk = 102368;
constexpr int kPollLimit = 50000;  // the link's

// A file's contents: `size` bytes that differ from one offset to the next.
std::string Content(size_t size, char seed = 0) {
  std::string data(size, '\0');
  for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>(seed + i * 7 + i / 251);
  return data;
}

int Txbf(const std::string& name) {
  std::vector<char> text(name.begin(), name.end());
  text.push_back('\0');
  return txbf(text.data());
}

int Txbf2(const std::string& name) {
  std::vector<char> text(name.begin(), name.end());
  text.push_back('\0');
  return txbf2(text.data());
}

std::string Bytes(const varix::test::Request& request, size_t offset, size_t count) {
  return std::string(request.bytes.begin() + offset, request.bytes.begin() + offset + count);
}

class Transfer : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(::chdir(cwd_.path().c_str()), 0); }
  void TearDown() override { std::filesystem::current_path("/"); }

  TempDir cwd_;
  TempDir elsewhere_;
  SimCard sim_{"gt64115,os=hung"};
  CardPlayer player_{sim_.mailbox()};
};

TEST_F(Transfer, TxbfSendsAFileOfExactlyTheLimitInOneRequest) {
  const std::string data = Content(102396);
  cwd_.write("system.dat", data);
  player_.Script(TXBF, LinkStream::Reply().Long(0));
  EXPECT_EQ(Txbf("system.dat"), 0);
  ASSERT_TRUE(player_.WaitForRequests(1));
  const auto request = player_.Requests()[0];
  EXPECT_EQ(request.opcode, TXBF);
  EXPECT_EQ(request.LongAt(0), 102396);
  EXPECT_EQ(Bytes(request, 4, data.size()), data);
}

TEST_F(Transfer, TxbfRefusesOneByteMoreWithoutSending) {
  cwd_.write("system.dat", Content(102397));
  EXPECT_EQ(Txbf("system.dat"), 21);
  EXPECT_FALSE(player_.WaitForRequests(1, kNoRequest));
}

TEST_F(Transfer, TxbfReturnsTheCardsReply) {
  cwd_.write("system.dat", Content(10));
  player_.Script(TXBF, LinkStream::Reply().Long(22));
  EXPECT_EQ(Txbf("system.dat"), 22);
}

// Which file txbf sends: the current directory first, then PATH in order;
// a directory of the name is no file; a path over 259 characters is never
// built. The file found is told by its contents.
TEST_F(Transfer, TxbfSearchesTheCurrentDirectoryThenPath) {
  // Directories in `elsewhere_`.
  const std::string first = "first", second = "second";
  const std::string deep = std::string(120, 'a') + "/" + std::string(120, 'b');
  const struct {
    const char* name;
    bool in_cwd;
    bool dir_in_cwd;
    std::vector<std::string> path;
    std::vector<std::string> files;  // directories that hold the file
    std::string sent;                // the directory whose file is sent; "" for none
  } cases[] = {
      {"in the current directory", true, false, {first}, {first}, "."},
      {"only along PATH", false, false, {first, second}, {second}, second},
      {"first hit along PATH", false, false, {first, second}, {first, second}, first},
      {"a directory in the way", false, true, {first}, {first}, first},
      {"nowhere", false, false, {first, second}, {}, ""},
      {"too long a path", false, false, {deep}, {deep}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(cwd_.file("system.dat"));
    for (const auto& dir : {first, second, std::string(120, 'a')})
      std::filesystem::remove_all(elsewhere_.file(dir));
    if (c.in_cwd) cwd_.write("system.dat", "from:.");
    if (c.dir_in_cwd) std::filesystem::create_directories(cwd_.file("system.dat"));
    for (const auto& dir : c.files) elsewhere_.write(dir + "/system.dat", "from:" + dir);
    std::string path;
    for (const auto& dir : c.path) {
      if (!path.empty()) path += ':';
      path += elsewhere_.file(dir);
    }
    const ScopedEnv env("PATH", path);

    const size_t seen = player_.Requests().size();
    player_.Script(TXBF, LinkStream::Reply().Long(0));
    const int result = Txbf("system.dat");
    if (c.sent.empty()) {
      EXPECT_EQ(result, 20);
      EXPECT_FALSE(player_.WaitForRequests(seen + 1, kNoRequest));
      continue;
    }
    EXPECT_EQ(result, 0);
    ASSERT_TRUE(player_.WaitForRequests(seen + 1));
    const auto request = player_.Requests()[seen];
    const std::string expected = "from:" + c.sent;
    EXPECT_EQ(request.LongAt(0), static_cast<int32_t>(expected.size()));
    EXPECT_EQ(Bytes(request, 4, expected.size()), expected);
  }
}

TEST_F(Transfer, Txbf2SendsThreeChunksForAFileJustOverTwo) {
  const std::string data = Content(2 * kChunk + 5, 3);
  const std::string file = elsewhere_.write("controller.sys", data);
  for (int i = 0; i < 3; ++i) player_.Script(TXBF, LinkStream::Reply().Long(0));
  EXPECT_EQ(Txbf2(file), 0);
  ASSERT_TRUE(player_.WaitForRequests(3));
  const auto requests = player_.Requests();
  ASSERT_EQ(requests.size(), 3u);
  // The total length in front of the first chunk only.
  EXPECT_EQ(requests[0].LongAt(0), static_cast<int32_t>(data.size()));
  EXPECT_EQ(Bytes(requests[0], 4, kChunk), data.substr(0, kChunk));
  EXPECT_EQ(Bytes(requests[1], 0, kChunk), data.substr(kChunk, kChunk));
  EXPECT_EQ(Bytes(requests[2], 0, 5), data.substr(2 * kChunk));
  EXPECT_EQ(requests[2].bytes[5], 0);
}

TEST_F(Transfer, Txbf2StopsAtTheCardsFirstRefusal) {
  const std::string file = elsewhere_.write("controller.sys", Content(2 * kChunk + 5));
  player_.Script(TXBF, LinkStream::Reply().Long(24));
  EXPECT_EQ(Txbf2(file), 24);
  ASSERT_TRUE(player_.WaitForRequests(1));
  EXPECT_FALSE(player_.WaitForRequests(2, kNoRequest));
}

// A request the card refuses, or one it never answers: the wait's code, not
// the 0 that the reply position still holds, and no further chunk.
TEST_F(Transfer, AFailedWaitIsReturnedInsteadOfTheStaleReply) {
  cwd_.write("system.dat", Content(10));
  const std::string file = elsewhere_.write("controller.sys", Content(2 * kChunk + 5));
  const struct {
    const char* name;
    std::function<int()> send;
  } transfers[] = {{"txbf", [] { return Txbf("system.dat"); }},
                   {"txbf2", [&] { return Txbf2(file); }}};
  const auto command = std::atomic_ref<int32_t>(sim_.mailbox()->TxSection.command);
  for (const auto& transfer : transfers) {
    SCOPED_TRACE(transfer.name);
    size_t seen = player_.Requests().size();
    player_.Script(TXBF, LinkStream::Reply().Long(0), -1);
    EXPECT_EQ(transfer.send(), -1);
    ASSERT_TRUE(player_.WaitForRequests(seen + 1));
    EXPECT_FALSE(player_.WaitForRequests(seen + 2, kNoRequest));

    // The command word's -2 lets the pointer reset through without clearing
    // the poll counter, which then trips within a few polls.
    seen = player_.Requests().size();
    player_.Script(TXBF, Answer::TakeOnly());
    command.store(-2);
    sim_.card().FatalAccessErrors = kPollLimit - 10;
    EXPECT_EQ(transfer.send(), -4);
    ASSERT_TRUE(player_.WaitForRequests(seen + 1));
    EXPECT_FALSE(player_.WaitForRequests(seen + 2, kNoRequest));
    qv_ClearFatalAccessErrors(sim_.number());
  }
}

TEST_F(Transfer, Txbf2OpensOnlyAReadableFileByItsNameAsGiven) {
  // No search: a file along PATH is not found.
  elsewhere_.write("system.dat", "along PATH");
  const ScopedEnv env("PATH", elsewhere_.path());
  EXPECT_EQ(Txbf2("system.dat"), 20);
  const std::string fifo = elsewhere_.file("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(Txbf2(elsewhere_.file("missing")), 20);
  EXPECT_EQ(Txbf2(fifo), 20);  // refused at once, not waited on
  EXPECT_EQ(Txbf2(elsewhere_.path()), 20);
  EXPECT_EQ(txbf2(nullptr), 20);
  EXPECT_EQ(txbf(nullptr), 20);
  EXPECT_FALSE(player_.WaitForRequests(1, kNoRequest));
}

}  // namespace

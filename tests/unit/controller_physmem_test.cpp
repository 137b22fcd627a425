// The scanner buffer in host physical memory. The test plays the card (it
// answers the option request with a count, having written the bytes into
// the buffer through its user address) and, where a case needs one, the
// scanner service, which publishes its block under the machine-wide name
// "Global\QvPhysMemInfo". The library's state is process-wide and set up on
// the first call, so every case that depends on that first call is a test
// case, and so a process, of its own.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "card/quorio.h"
#include "card_player.h"
#include "controller/iec1131.h"
#include "controller/physmem.h"
#include "inc/atinterface.h"
#include "platform/kit/kit.h"
#include "sim_card.h"
#include "varix/options.h"
#include "varix/physmem.h"
#include "varix/varix.h"

namespace {

using varix::controller::OwnScannerBuffer;
using varix::test::CardPlayer;
using varix::test::LinkStream;
using varix::test::Request;
using varix::test::SimCard;

constexpr uint32_t kBufferSize = QVPHMSD_BUFFER_SIZE;
constexpr uint32_t kLowPool = 0x01000000;  // the simulated host's low 16 MB
constexpr uint32_t kHighPool = 0x10000000;

// The service's mapping has one name for the whole machine, while the test
// cases run in parallel: the cases that publish a block, or need there to
// be none, hold this lock. A block left behind by an earlier run goes.
class ServiceName {
 public:
  ServiceName() : fd_(open("/tmp/varix-test-QvPhysMemInfo.lock", O_RDWR | O_CREAT, 0600)) {
    if (fd_ < 0 || flock(fd_, LOCK_EX) != 0) throw std::runtime_error("no lock on the service name");
    shm_unlink(kObject);
  }
  ~ServiceName() {
    shm_unlink(kObject);
    close(fd_);
  }

  // Publishes `bytes` as the service's block, as a service does: its own,
  // readable by others, writable only by it (or by nobody: `mode`).
  void Publish(const void* bytes, size_t size, mode_t mode = 0644) {
    const int fd = shm_open(kObject, O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(fchmod(fd, mode), 0);
    ASSERT_EQ(write(fd, bytes, size), static_cast<ssize_t>(size));
    close(fd);
  }
  void Publish(const QVPHMSD& block, mode_t mode = 0644) { Publish(&block, sizeof block, mode); }

  QVPHMSD Published() const {
    QVPHMSD block{};
    const int fd = shm_open(kObject, O_RDONLY, 0);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(pread(fd, &block, sizeof block, 0), static_cast<ssize_t>(sizeof block));
    close(fd);
    return block;
  }

 private:
  static constexpr const char* kObject = "/QvPhysMemInfo";
  int fd_;
};

QVPHMSD ServiceBlock(uint32_t physical, uint32_t version = 2) {
  QVPHMSD block{};
  block.StructSize = sizeof(QVPHMSD);
  block.Kennung = QVPHMSD_SIGNATURE << 16 | version;
  block.Size = kBufferSize;
  block.PhysAdr = physical;
  return block;
}

// --- Without a card: what the service's block decides ----------------------

// With the kit closed the library's own allocation fails too, so the
// call's result shows why the service's buffer was not used: the service
// code minus 100. It stays so on every later call.
struct BlockCase {
  const char* name;
  std::optional<QVPHMSD> block;
  int result;
  size_t published_size = sizeof(QVPHMSD);
};

std::vector<BlockCase> BlockCases() {
  const auto with = [](auto change) {
    QVPHMSD block = ServiceBlock(0x12345000);
    change(block);
    return std::optional(block);
  };
  return {
      {"NoService", std::nullopt, -101},
      {"TooSmall", ServiceBlock(0x12345000), -104, 40},
      {"WrongStructSizeAndSignature",
       with([](QVPHMSD& b) { b.StructSize = 64; b.Kennung = 0x12340002; }), -104},
      {"WrongSize", with([](QVPHMSD& b) { b.Size = kBufferSize / 2; }), -105},
      {"NoPhysicalAddress", with([](QVPHMSD& b) { b.PhysAdr = 0; }), -106},
      {"WrongSignature", with([](QVPHMSD& b) { b.Kennung = 0xAA540002; }), -107},
      {"InUse", with([](QVPHMSD& b) { b.NumberUsers = 1; }), -108},
  };
}

class ServiceBlockTest : public ::testing::TestWithParam<BlockCase> {};

TEST_P(ServiceBlockTest, DecidesAgainstTheServicesBuffer) {
  const BlockCase& c = GetParam();
  ServiceName service;
  if (c.block) service.Publish(&*c.block, c.published_size);
  std::vector<char> buffer(64, 'x');
  EXPECT_EQ(SendReqScannerBuffer(buffer.data(), 64), c.result);
  EXPECT_EQ(SendReqScannerBuffer(buffer.data(), 64), c.result);
  EXPECT_EQ(buffer[0], 'x');
  if (c.block && c.published_size == sizeof(QVPHMSD)) {
    EXPECT_EQ(service.Published().NumberUsers, c.block->NumberUsers);
  }
}

void PrintTo(const BlockCase& c, std::ostream* os) { *os << c.name; }

INSTANTIATE_TEST_SUITE_P(Blocks, ServiceBlockTest, ::testing::ValuesIn(BlockCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// A block that counts its users and that this process may only read: it
// cannot count itself in, so the buffer is not used, and the view is never
// written (a write to it would end the process). Root may write any object,
// so the reader gives up root first.
TEST(ScannerBufferTest, ACountingBlockThatCanOnlyBeReadIsLeftAlone) {
  ServiceName service;
  service.Publish(ServiceBlock(0x12345000, 3), 0444);
  EXPECT_EXIT(
      {
        if (geteuid() == 0 && setuid(65534) != 0) _exit(2);
        std::vector<char> buffer(64, 'x');
        const bool refused = SendReqScannerBuffer(buffer.data(), 64) == -108 &&
                             SendReqScannerBuffer(buffer.data(), 64) == -108;
        CleanServiceData();
        _exit(refused ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_EQ(service.Published().NumberUsers, 0u);
}

TEST(ScannerBufferTest, ANullBufferDoesNothing) {
  EXPECT_EQ(SendReqScannerBuffer(nullptr, 64), -4);
}

// --- With a card ---------------------------------------------------------

class ScannerBuffer : public ::testing::Test {
 protected:
  // The card's answer to the request: its count of bytes written.
  void Answers(int32_t count, int32_t result = OPTION_SUCCESS) {
    player->Script(OPTION_READ_INT, LinkStream::Reply().Long(1).Long(count).Long(result));
  }
  // The physical address that the last request named, after checking the
  // rest of its descriptor.
  uint32_t RequestedAddress(int size) const {
    const std::vector<Request> requests = player->Requests();
    EXPECT_FALSE(requests.empty());
    if (requests.empty()) return 0;
    const Request& r = requests.back();
    EXPECT_EQ(r.opcode, OPTION_READ_INT);
    const int32_t expected[] = {0, ATAccessInput, ATDataDoubleWord, ResourcenBus, 82};
    for (size_t i = 0; i < std::size(expected); ++i) EXPECT_EQ(r.LongAt(4 * i), expected[i]) << i;
    EXPECT_EQ(r.LongAt(24), size);
    return static_cast<uint32_t>(r.LongAt(20));
  }
  int Send(int size) { return SendReqScannerBuffer(buffer.data(), size); }

  ServiceName service;
  std::optional<SimCard> sim{std::in_place, "gt64115,os=hung"};
  std::unique_ptr<CardPlayer> player = std::make_unique<CardPlayer>(sim->mailbox());
  std::vector<char> buffer = std::vector<char>(4096, 'x');
};

TEST_F(ScannerBuffer, TheOwnBufferComesFromTheLowPoolAndTheServiceIsTriedOnce) {
  Answers(0);
  EXPECT_EQ(Send(100), 0);
  const uint32_t physical = RequestedAddress(100);
  EXPECT_GE(physical, kLowPool);
  EXPECT_LT(physical, kLowPool + kBufferSize);
  EXPECT_NE(OwnScannerBuffer(), nullptr);
  EXPECT_EQ(buffer[0], 'x');

  service.Publish(ServiceBlock(physical + kBufferSize));
  Answers(0);
  EXPECT_EQ(Send(100), 0);
  EXPECT_EQ(RequestedAddress(100), physical);
}

TEST_F(ScannerBuffer, TheOwnBufferComesFromAnywhereWhenTheLowPoolIsTaken) {
  void* low = nullptr;
  uint32_t taken = 0;
  ASSERT_EQ(KS_allocPhysMem(&low, nullptr, &taken, kBufferSize, KS_PHYS_LOW), KS_OK);
  Answers(0);
  EXPECT_EQ(Send(100), 0);
  EXPECT_GE(RequestedAddress(100), kHighPool);
  KS_freePhysMem(low);
}

// What the card answers decides what is copied: never more than the
// caller's size, nothing for a count of 0 or less, nothing for a failed
// request (which may come from a reply left by an earlier command).
TEST_F(ScannerBuffer, TheCardsCountIsCopiedUpToTheCallersSize) {
  Answers(0);
  ASSERT_EQ(Send(100), 0);
  auto* card_written = static_cast<char*>(OwnScannerBuffer());
  ASSERT_NE(card_written, nullptr);
  for (int i = 0; i < 4096; ++i) card_written[i] = static_cast<char>(i * 3 + 1);

  const struct {
    const char* name;
    int32_t count, result;
    int size;
    int returned;
    size_t copied;
  } cases[] = {
      {"count within size", 100, OPTION_SUCCESS, 1000, 100, 100},
      {"count above size", 3000, OPTION_SUCCESS, 1000, 1000, 1000},
      {"count 0", 0, OPTION_SUCCESS, 1000, 0, 0},
      {"negative count", -9, OPTION_SUCCESS, 1000, -9, 0},
      {"request failed", 100, -4, 1000, -2, 0},
      {"request refused", 100, 0, 1000, -2, 0},
      {"negative size", 100, OPTION_SUCCESS, -1, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::fill(buffer.begin(), buffer.end(), 'x');
    Answers(c.count, c.result);
    EXPECT_EQ(Send(c.size), c.returned);
    EXPECT_EQ(std::memcmp(buffer.data(), card_written, c.copied), 0);
    EXPECT_EQ(buffer[c.copied], 'x');
  }

  // A count above the 16 MiB buffer, into a caller's buffer larger still.
  std::vector<char> large(kBufferSize + 64, 'x');
  Answers(kBufferSize + 32);
  EXPECT_EQ(SendReqScannerBuffer(large.data(), static_cast<int>(large.size())),
            static_cast<int>(kBufferSize));
  EXPECT_EQ(std::memcmp(large.data(), card_written, kBufferSize), 0);
  EXPECT_EQ(large[kBufferSize], 'x');
}

// A service's buffer of 200 bytes of 's' published in a block of
// `version`, without users; the test frees it.
class ServiceBuffer : public ScannerBuffer {
 protected:
  ~ServiceBuffer() override { KS_freePhysMem(service_buffer); }
  void Publish(uint32_t version) {
    ASSERT_EQ(KS_allocPhysMem(&service_buffer, nullptr, &physical, kBufferSize, 0), KS_OK);
    std::memset(service_buffer, 's', 200);
    service.Publish(ServiceBlock(physical, version));
  }
  // A request names the service's buffer and copies from it.
  void ExpectUsed() {
    Answers(200);
    EXPECT_EQ(Send(1000), 200);
    EXPECT_EQ(RequestedAddress(1000), physical);
    EXPECT_EQ(std::string(buffer.data(), 200), std::string(200, 's'));
    EXPECT_EQ(OwnScannerBuffer(), nullptr);
  }

  void* service_buffer = nullptr;
  uint32_t physical = 0;
};

// A block of version 2 does not count its users: its buffer is used as it
// is, and the count stays as it was, also once the mapping is released.
TEST_F(ServiceBuffer, OneThatDoesNotCountIsUsedWithoutCountingItsUser) {
  Publish(2);
  ExpectUsed();
  EXPECT_EQ(service.Published().NumberUsers, 0u);

  CleanServiceData();
  EXPECT_EQ(service.Published().NumberUsers, 0u);
  Answers(0);
  EXPECT_EQ(Send(1000), 0);
  EXPECT_EQ(RequestedAddress(1000), physical);
}

// A block that counts its users, with none: the process uses its buffer
// and counts itself in (the card's mutex held), once, and counts itself
// out again when the library is unloaded, once.
TEST_F(ServiceBuffer, OneThatCountsIsUsedAndCountedInAndOut) {
  constexpr unsigned long kProcessDetach = 0;
  Publish(3);
  ExpectUsed();
  EXPECT_EQ(service.Published().NumberUsers, 1u);
  ExpectUsed();
  EXPECT_EQ(service.Published().NumberUsers, 1u);

  player.reset();
  DllEntryPoint(nullptr, kProcessDetach, nullptr);
  EXPECT_EQ(service.Published().NumberUsers, 0u);
  CleanServiceData();
  EXPECT_EQ(service.Published().NumberUsers, 0u);
}

// Unloading frees the own buffer through the kit, whether the application
// closed every card (and so the kit) before or not; a request after that
// has a new buffer allocated rather than naming the freed one.
TEST_F(ScannerBuffer, UnloadingFreesTheOwnBuffer) {
  constexpr unsigned long kProcessDetach = 0;
  const auto low_pool_free = [] {
    void* low = nullptr;
    uint32_t physical = 0;
    const bool free = KS_allocPhysMem(&low, nullptr, &physical, kBufferSize, KS_PHYS_LOW) == KS_OK;
    if (free) KS_freePhysMem(low);
    return free;
  };
  for (const bool closed_first : {false, true}) {
    SCOPED_TRACE(closed_first ? "cards closed before" : "cards open");
    if (!sim) {
      sim.emplace("gt64115,os=hung");
      player = std::make_unique<CardPlayer>(sim->mailbox());
    }
    Answers(0);
    ASSERT_EQ(Send(100), 0);
    EXPECT_GE(RequestedAddress(100), kLowPool);
    ASSERT_NE(OwnScannerBuffer(), nullptr);
    ASSERT_FALSE(low_pool_free());

    player.reset();
    if (closed_first) QuorClose();
    DllEntryPoint(nullptr, kProcessDetach, nullptr);
    EXPECT_EQ(OwnScannerBuffer(), nullptr);
    EXPECT_EQ(loaded, 0);
    sim.reset();

    ASSERT_EQ(qv_OpenMiniPortDriver(), 1);
    EXPECT_TRUE(low_pool_free());
    qvKS_Close();
  }
}

}  // namespace

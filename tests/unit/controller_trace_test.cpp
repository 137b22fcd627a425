// The OS tracer and the handshake on the blocks that a simulated card's
// operating system announces: the test sets the ring's pointers and the
// status word in card RAM as the card would and looks at what the host
// copies and moves.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "sim_card.h"
#include "varix/trace.h"
#include "varix/varix.h"

namespace {

using varix::test::SimCard;

class Trace : public ::testing::Test {
 protected:
  // The card's ring must be large enough for the cases.
  void SetUp() override {
    ASSERT_EQ(qvMXI_GetpOSTRACE(nullptr), sizeof(OSTRACE));
    ASSERT_GE(RingSize(), 1024u);
    ASSERT_GE(Block().TraceBufferSize, static_cast<int32_t>(RingSize()));
    for (uint32_t i = 0; i < RingSize(); ++i) Area()[i] = static_cast<char>(i * 5 + 3);
  }

  OSTRACE& Block() const {
    void* block = nullptr;
    qvMXI_GetpOSTRACE(&block);
    return *static_cast<OSTRACE*>(block);
  }
  HANDSHAKE& Handshake() const {
    void* block = nullptr;
    qvMXI_GetpHANDSHAKE(&block);
    return *static_cast<HANDSHAKE*>(block);
  }
  char* Area() const { return reinterpret_cast<char*>(&Block()) + Block().oTraceBuffer; }
  uint32_t RingSize() const { return Block().BufEnd - Block().ucBufStart; }
  // The card address `offset` bytes into the ring.
  uint32_t At(int64_t offset) const { return static_cast<uint32_t>(Block().ucBufStart + offset); }
  void Pointers(int64_t out, int64_t in) {
    Block().BufOut = At(out);
    Block().BufIn = At(in);
  }

  SimCard sim{"gt64115,os=hung"};
  std::vector<char> buffer = std::vector<char>(8192, 'x');
};

// One call copies one contiguous piece of whole 4-byte units and moves
// BufOut past it.
TEST_F(Trace, NewDataAreCopiedAndBufOutMoves) {
  const int64_t end = RingSize();
  const struct {
    const char* name;
    int64_t out, in;
    int size;
    int result;
    int64_t from;      // ring offset of the bytes copied
    int64_t out_after;
  } cases[] = {
      {"all new data", 256, 320, 100, 64, 256, 320},
      {"size rounded down", 256, 320, 6, 4, 256, 260},
      {"size below one unit", 256, 320, 3, 0, 0, 256},
      {"negative size", 256, 320, -8, 0, 0, 256},
      {"nothing new", 256, 256, 100, 0, 0, 256},
      {"part of a unit", 256, 262, 100, TRACE_PARTIAL_UNIT, 0, 256},
      {"wrapped: up to the end, then the start", end - 32, 64, 100, 32, end - 32, 0},
      {"wrapped, less than up to the end", end - 32, 64, 16, 16, end - 32, end - 16},
      {"wrapped, nothing left before the end", end, 64, 100, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pointers(c.out, c.in);
    std::fill(buffer.begin(), buffer.end(), 'x');
    EXPECT_EQ(rdOsTraceBuffer(buffer.data(), c.size), c.result);
    const size_t copied = c.result > 0 ? static_cast<size_t>(c.result) : 0;
    EXPECT_EQ(std::memcmp(buffer.data(), Area() + c.from, copied), 0);
    EXPECT_EQ(buffer[copied], 'x');
    EXPECT_EQ(Block().BufOut, At(c.out_after));
    EXPECT_EQ(Block().BufIn, At(c.in));
  }
}

TEST_F(Trace, WrappedDataTakeTwoCalls) {
  const int64_t end = RingSize();
  Pointers(end - 32, 64);
  ASSERT_EQ(rdOsTraceBuffer(buffer.data(), 1000), 32);
  ASSERT_EQ(rdOsTraceBuffer(buffer.data() + 32, 1000), 64);
  EXPECT_EQ(std::memcmp(buffer.data(), Area() + end - 32, 32), 0);
  EXPECT_EQ(std::memcmp(buffer.data() + 32, Area(), 64), 0);
  EXPECT_EQ(Block().BufOut, At(64));
}

// A card that lets BufIn reach BufEnd before it wraps: the host's read
// takes the ring up to its end, and once the card has wrapped the next
// reads go on from the ring's start.
TEST_F(Trace, ReadingUpToTheEndBeforeTheCardWraps) {
  const int64_t end = RingSize();
  Pointers(end - 64, end);
  ASSERT_EQ(rdOsTraceBuffer(buffer.data(), 100), 64);
  Block().BufIn = At(32);
  EXPECT_EQ(rdOsTraceBuffer(buffer.data(), 100), 0);
  ASSERT_EQ(rdOsTraceBuffer(buffer.data(), 100), 32);
  EXPECT_EQ(std::memcmp(buffer.data(), Area(), 32), 0);
  EXPECT_EQ(Block().BufOut, At(32));
}

// Pointers or sizes of the card that lead outside the ring, the trace area
// or the card's RAM window: nothing is copied and nothing moves.
TEST_F(Trace, PointersOutsideTheRingAreNotFollowed) {
  const int64_t end = RingSize();
  const struct {
    const char* name;
    int64_t out, in;
    std::function<void(OSTRACE&)> card;
  } cases[] = {
      {"out below the ring", -16, 16, [](OSTRACE&) {}},
      {"out past the ring's end", end + 16, end + 64, [](OSTRACE&) {}},
      {"trace area smaller than the ring", 256, 320, [](OSTRACE& t) { t.TraceBufferSize = 300; }},
      {"negative trace area", 0, 64, [](OSTRACE& t) { t.TraceBufferSize = -1; }},
      {"trace area past the window", 0, 64, [](OSTRACE& t) { t.oTraceBuffer = 0x7FFFFF00; }},
      {"trace area before the window", 0, 64, [](OSTRACE& t) { t.oTraceBuffer = -0x7FFFFF00; }},
  };
  const OSTRACE original = Block();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Block() = original;
    c.card(Block());
    Pointers(c.out, c.in);
    EXPECT_EQ(rdOsTraceBuffer(buffer.data(), 100), TRACE_OUTSIDE_RING);
    EXPECT_EQ(buffer[0], 'x');
    EXPECT_EQ(Block().BufOut, At(c.out));
  }
}

TEST_F(Trace, StatusBitsChangeOneAtATimeAndTheRestStay) {
  Block().Status.w = 0x11;  // DataOverrun and PointerError
  Pointers(100, 400);
  EXPECT_EQ(SetOfflineTrace(), 0);
  EXPECT_EQ(Block().Status.w, 0x12u);  // OfflineTrace and PointerError
  EXPECT_EQ(Block().BufOut, At(400));
  EXPECT_EQ(Block().BufIn, At(400));

  Block().Status.w = 0x3B;
  EXPECT_EQ(StopTrace(), 0);
  EXPECT_EQ(Block().Status.w, 0x3Fu);
  EXPECT_EQ(SetOfflineTrace(), 0);
  EXPECT_EQ(Block().Status.w, 0x3Au);
}

TEST_F(Trace, TheHandshakeWordIsWritten) {
  Handshake().OrvexWrite = 0xCAFE;
  unsigned int data = 0xDEADBEEF;
  EXPECT_EQ(wrVarixHandshake(&data), 0);
  EXPECT_EQ(Handshake().OrvexRead, 0xDEADBEEFu);
  EXPECT_EQ(Handshake().OrvexWrite, 0xCAFEu);
}

// A block that the card does not declare, or declares with another size:
// nothing is read or written.
TEST_F(Trace, BlocksOfTheWrongSizeAreNotTouched) {
  Block().Status.w = 0x1;
  Pointers(0, 64);
  const OSTRACE before = Block();
  unsigned int data = 7;
  for (const auto& [size, result] : {std::pair{0u, TRACE_NO_BLOCK}, std::pair{0x80000000u, TRACE_NO_BLOCK},
                                     std::pair{168u, TRACE_WRONG_SIZE}}) {
    SCOPED_TRACE(size);
    sim.card().SizeOsTrace = size;
    sim.card().SizeHandShake = size;
    EXPECT_EQ(StopTrace(), result);
    EXPECT_EQ(SetOfflineTrace(), result);
    EXPECT_EQ(rdOsTraceBuffer(buffer.data(), 100), result);
    EXPECT_EQ(wrVarixHandshake(&data), result);
  }
  sim.card().SizeHandShake = 16;
  EXPECT_EQ(wrVarixHandshake(&data), TRACE_WRONG_SIZE);
  EXPECT_EQ(std::memcmp(&Block(), &before, sizeof before), 0);
  EXPECT_EQ(buffer[0], 'x');
  EXPECT_EQ(Handshake().OrvexRead, 0u);
}

TEST_F(Trace, NullPointersAreNotFollowed) {
  Pointers(0, 64);
  EXPECT_EQ(rdOsTraceBuffer(nullptr, 100), -4);
  EXPECT_EQ(Block().BufOut, At(0));
  EXPECT_EQ(wrVarixHandshake(nullptr), -4);
}

}  // namespace

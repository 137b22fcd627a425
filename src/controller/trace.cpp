// The OS tracer and the handshake: the trace block and the handshake block
// of the selected card, worked on in place in its shared RAM window. No
// command link and no lock: the card writes the trace data and BufIn, the
// host moves BufOut, one writer on each side. Status changes are plain
// read-modify-writes of the word, not atomic with respect to the card.
#include <algorithm>
#include <atomic>
#include <cstring>

#include "card/link.h"
#include "card/quorio.h"
#include "varix/trace.h"

namespace {

// The card may change any word of its blocks at any time: each is read and
// written with one access of its width.
template <class T>
std::atomic_ref<T> Word(T& word) {
  return std::atomic_ref<T>(word);
}

// A block of the selected card, found through the card's pointer table.
template <class Block>
struct Located {
  int result;  // 0, TRACE_NO_BLOCK or TRACE_WRONG_SIZE
  Block* block;
};

// The size the card declares, taken as a signed number, must be the
// layout's; a card without an object declares none.
template <class Block>
Located<Block> Locate(PciCard* card, unsigned (PciCard::*get)(void**)) {
  void* address = nullptr;
  const int declared = card != nullptr ? static_cast<int>((card->*get)(&address)) : 0;
  if (declared <= 0) return {TRACE_NO_BLOCK, nullptr};
  if (declared != static_cast<int>(sizeof(Block))) return {TRACE_WRONG_SIZE, nullptr};
  return {0, static_cast<Block*>(address)};
}

Located<OSTRACE> TraceBlock(PciCard* card) { return Locate<OSTRACE>(card, &PciCard::GetpOSTRACE); }

constexpr uint32_t kDataOverrun = 0x1;
constexpr uint32_t kOfflineTrace = 0x2;
constexpr uint32_t kTraceStop = 0x4;

void SetStatus(OSTRACE& trace, uint32_t bits) {
  const auto status = Word(trace.Status.w);
  status.store(status.load(std::memory_order_relaxed) | bits, std::memory_order_relaxed);
}

void ClearStatus(OSTRACE& trace, uint32_t bits) {
  const auto status = Word(trace.Status.w);
  status.store(status.load(std::memory_order_relaxed) & ~bits, std::memory_order_relaxed);
}

// The ring as the card describes it.
struct Ring {
  explicit Ring(OSTRACE& trace)
      : start(Word(trace.ucBufStart).load(std::memory_order_relaxed)),
        end(Word(trace.BufEnd).load(std::memory_order_relaxed)),
        area_offset(Word(trace.oTraceBuffer).load(std::memory_order_relaxed)),
        area_size(Word(trace.TraceBufferSize).load(std::memory_order_relaxed)) {}
  uint32_t start;  // card addresses
  uint32_t end;
  int32_t area_offset;  // of the trace data, from the block
  int32_t area_size;
};

// Where `count` trace bytes from card address `out` lie on the host, or
// null unless `out` lies in the ring and the bytes lie wholly inside the
// trace area and the card's shared RAM window. The card's pointers and
// sizes are its own: a wrong one must not lead the copy outside card
// memory.
const char* TraceBytes(PciCard& card, const OSTRACE& trace, const Ring& ring, uint32_t out,
                       uint32_t count) {
  if (out < ring.start || out >= ring.end) return nullptr;
  const int64_t in_area = int64_t{out} - ring.start;
  if (in_area + count > ring.area_size) return nullptr;
  const auto* window = static_cast<const char*>(card.GetAppPointer(0));
  if (window == nullptr) return nullptr;
  // At the full width of a host pointer.
  const int64_t offset =
      (reinterpret_cast<const char*>(&trace) - window) + int64_t{ring.area_offset} + in_area;
  if (offset < 0 || offset + count > int64_t{card.GetDevSizeRAM()}) return nullptr;
  return window + offset;
}

}  // namespace

int StopTrace() {
  const auto [result, trace] = TraceBlock(CardObject(SelectedCard()));
  if (result != 0) return result;
  SetStatus(*trace, kTraceStop);
  return 0;
}

// The ring is emptied from the host's side while the tracer is stopped;
// what it held is dropped.
int SetOfflineTrace() {
  const auto [result, trace] = TraceBlock(CardObject(SelectedCard()));
  if (result != 0) return result;
  SetStatus(*trace, kTraceStop);
  ClearStatus(*trace, kDataOverrun);
  SetStatus(*trace, kOfflineTrace);
  Word(trace->BufOut).store(Word(trace->BufIn).load(std::memory_order_acquire),
                            std::memory_order_release);
  ClearStatus(*trace, kTraceStop);
  return 0;
}

// One call copies at most one contiguous piece: when the data wrap, the
// bytes up to BufEnd, after which BufOut restarts at the ring's start. A
// negative size copies nothing, as a size below 4 does.
int rdOsTraceBuffer(char* buffer, int size) {
  if (buffer == nullptr) return kLinkTimeout;
  const uint32_t capacity = size > 0 ? static_cast<uint32_t>(size) & ~3u : 0;
  PciCard* card = CardObject(SelectedCard());
  const auto [result, trace] = TraceBlock(card);
  if (result != 0) return result;

  const uint32_t in = Word(trace->BufIn).load(std::memory_order_acquire);
  const uint32_t out = Word(trace->BufOut).load(std::memory_order_relaxed);
  if (in == out) return 0;
  const Ring ring(*trace);
  const bool wrapped = out > in;
  if (wrapped && out > ring.end) return TRACE_OUTSIDE_RING;
  const uint32_t available = wrapped ? ring.end - out : in - out;
  const uint32_t count = std::min(available, capacity);
  if (count % 4 != 0) return TRACE_PARTIAL_UNIT;
  // A read that took the ring up to BufEnd while the card's BufIn stood
  // there leaves BufOut at BufEnd; once the card wraps, nothing is left
  // before the end and the reader restarts at the ring's start.
  if (wrapped && available == 0) {
    Word(trace->BufOut).store(ring.start, std::memory_order_release);
    return 0;
  }
  if (count == 0) return 0;

  const char* bytes = TraceBytes(*card, *trace, ring, out, count);
  if (bytes == nullptr) return TRACE_OUTSIDE_RING;
  std::memcpy(buffer, bytes, count);
  const uint32_t next = wrapped && count == available ? ring.start : out + count;
  Word(trace->BufOut).store(next, std::memory_order_release);
  return static_cast<int>(count);
}

int wrVarixHandshake(unsigned int* data) {
  if (data == nullptr) return kLinkTimeout;
  const auto [result, handshake] =
      Locate<HANDSHAKE>(CardObject(SelectedCard()), &PciCard::GetpHANDSHAKE);
  if (result != 0) return result;
  Word(handshake->OrvexRead).store(*data, std::memory_order_release);
  return 0;
}

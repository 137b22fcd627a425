// Digital I/O of the axis modules, the LED and IRQPC words, the shared
// integers and doubles of the mailbox, and raw blocks. One line per command:
// request, opcode, mode, reply. Commands on a caller's record or buffer run
// inside on(): nothing crosses for a null one.
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "controller/frame.h"
#include "varix/io.h"

using namespace varix::controller;

namespace {

// A value the card answers with, read whatever the wait returned; -4 when
// the mailbox could not be used.
template <class Sent>
int32_t ReadValue(const Sent& request, unsigned opcode) {
  int32_t value = kLinkTimeout;
  command(request, opcode, Mode::W, reply(l(&value)));
  return value;
}

// --- Shared values ---------------------------------------------------------

constexpr int32_t kEntries = MXI_USER_VALUES;

bool IsEntry(int32_t ndx) { return ndx >= 0 && ndx < kEntries; }

// The reads take these two indexes as a count of entries from entry 0 on.
bool IsReadBlock(int32_t ndx) { return ndx == 100 || ndx == kEntries; }

// The card uses its shared values while the host does: each entry moves
// with one access of its own width.
template <class T>
T LoadEntry(T& entry) {
  return std::atomic_ref<T>(entry).load(std::memory_order_relaxed);
}
template <class T>
void StoreEntry(T& entry, T value) {
  std::atomic_ref<T>(entry).store(value, std::memory_order_relaxed);
}

// The two arrays of shared values: how the card's array is located, and
// the opcode and link item that write an entry while it is not.
template <class T, class Item>
struct SharedArray {
  void (*locate)(int card, T** values);
  unsigned write;
};
constexpr SharedArray<int32_t, L> kSharedInts{qvMXI_GetpCI, WRCI};
constexpr SharedArray<double, D> kSharedDoubles{qvMXI_GetpCD, WRCD};

template <class T, class Item>
T* OnCard(const SharedArray<T, Item>& array, const CardLock& lock) {
  T* values = nullptr;
  if (lock.linked()) array.locate(lock.card(), &values);
  return values;
}

// The card's array is looked up once the mutex is held, as the axis blocks
// are: a close on another thread then cannot free it under the copy. An
// index that is neither an entry nor a block size reads nothing.
template <class T, class Item>
void ReadShared(const SharedArray<T, Item>& array, int32_t ndx, T* values) {
  const bool block = IsReadBlock(ndx);
  if (!block && !IsEntry(ndx)) return;
  const CardLock lock(SelectedCard());
  T* const card = OnCard(array, lock);
  if (card == nullptr) return;
  const int32_t first = block ? 0 : ndx;
  const int32_t end = block ? ndx : ndx + 1;
  for (int32_t i = first; i < end; ++i) values[i] = LoadEntry(card[i]);
}

// Straight into card RAM, or over the link while the card's array is not
// located. An index outside the 1000 entries writes nothing.
template <class T, class Item>
void WriteShared(const SharedArray<T, Item>& array, int32_t ndx, const T* values) {
  if (!IsEntry(ndx)) return;
  const CardLock lock(SelectedCard());
  if (T* const card = OnCard(array, lock))
    StoreEntry(card[ndx], values[ndx]);
  else
    Exchange(lock, send(L(ndx), Item(values[ndx])), array.write, Mode::Post);
}

// --- Raw blocks ------------------------------------------------------------

static_assert(WRBLK_MAX_BYTES <= MXI_TX_BUFFER_SIZE, "a whole block fits the request");
// The reply's count word, then the block at the next multiple of 8, which
// is right after the count (mailbox offset 130912).
constexpr unsigned kBlockReplyStart = 4;
static_assert((offsetof(MXIDEV, RxSection.buffer) + kBlockReplyStart) % 8 == 0);
static_assert(RDBLK_MAX_BYTES == MXI_RX_BUFFER_SIZE - kBlockReplyStart);

// The block's own length word, little-endian.
unsigned BlockLength(const char* block) {
  const auto byte = [&](int i) { return static_cast<unsigned>(static_cast<uint8_t>(block[i])); };
  return byte(0) | byte(1) << 8;
}

// A block goes into the request in pieces of at most 1000 bytes, the first
// at the start of the transmit buffer and each next one right after the
// last: the block lies there whole.
struct BlockPieces {
  static constexpr unsigned kPiece = 1000;
  void put(int card) const {
    for (unsigned done = 0; done < length; done += kPiece)
      W(block + done, std::min(kPiece, length - done), done == 0 ? 8 : 1).put(card);
  }
  const char* block;
  unsigned length;
};

// The card's count, then that many bytes. The reply section holds at most
// RDBLK_MAX_BYTES after the count: a larger count is cut to that and a
// negative one reads no bytes, so the caller's buffer never receives more
// than the section holds, and the count it is given is what it received.
struct BlockReply {
  void take(int card, int result) const {
    int32_t count = 0;
    l(&count).take(card, result);
    count = std::clamp<int32_t>(count, 0, RDBLK_MAX_BYTES);
    R(buffer, static_cast<unsigned>(count), 8).take(card, result);
    *received = count;
  }
  char* buffer;
  int32_t* received;
};

}  // namespace

// Inputs, outputs and status words of an axis module.
void rifs(TSRP* t) { on(t, [&] { command(send(L(t->an), L(t->ifs)), RIFS, Mode::C); }); }
void rdigi(TSRP* t) { on(t, [&] { command(send(L(t->an), L(t->digi)), RDIGI, Mode::C); }); }
void wrdigo(TSRP* t) { on(t, [&] { command(send(L(t->an), L(t->digo)), WRDIGO, Mode::Post); }); }
void wrdigob(int32_t an, int32_t bitnr, int32_t value) {
  command(send(L(an), L(bitnr), L(value)), WRDIGOB, Mode::Post);
}
int32_t rddigib(int32_t an, int32_t bitnr) { return ReadValue(send(L(an), L(bitnr)), RDDIGIB); }
int rdifs(TSRP* t) {
  return on(t, [&] {
    const int result = command(send(L(t->an)), RDIFS, Mode::W, reply(if_ok(l(&t->ifs))));
    if (result != 0) t->ifs = 0;
    return result;
  });
}
int32_t rdifsb(int32_t an, int32_t bitnr) {
  const CardLock lock(SelectedCard());
  int32_t value = 0;  // also after a failed wait
  const auto used =
      Exchange(lock, send(L(an), L(bitnr)), RDIFSB, Mode::W, reply(if_ok(l(&value))));
  return used ? value : kLinkTimeout;
}
void rdepc(TSRP* t) { on(t, [&] { command(send(L(t->an)), RDEPC, Mode::W, reply(l(&t->epc))); }); }
void rddigo(TSRP* t) {
  on(t, [&] { command(send(L(t->an)), RDDIGO, Mode::W, reply(l(&t->digo))); });
}
int32_t rddigob(int32_t an, int32_t bitnr) { return ReadValue(send(L(an), L(bitnr)), RDDIGOB); }

// Fast reads from the axis's GDC block; no command is posted.
void rddigi(TSRP* t) {
  on(t, [&] { if (auto v = DirectRead(t->an, &GDC::asmi)) t->digi = *v; });
}
void rddigof(TSRP* t) {
  on(t, [&] { if (auto v = DirectRead(t->an, &GDC::asmo)) t->digo = *v; });
}

// LED and IRQPC words.
void wrledrd(int32_t value) { command(send(L(value)), WRLEDRD, Mode::Post); }
void wrledyl(int32_t value) { command(send(L(value)), WRLEDYL, Mode::Post); }
void wrledgn(int32_t value) { command(send(L(value)), WRLEDGN, Mode::Post); }
int32_t rdledrd() { return ReadValue(send(), RDLEDRD); }
int32_t rdledyl() { return ReadValue(send(), RDLEDYL); }
int32_t rdledgn() { return ReadValue(send(), RDLEDGN); }
int32_t rdirqpc() { return ReadValue(send(), RDIRQPC); }

// Shared integers and doubles.
void rdci(int32_t ndx, CIBUF* cibuf) {
  on(cibuf, [&] { ReadShared(kSharedInts, ndx, cibuf->civals); });
}
void rdcd(int32_t ndx, CDBUF* cdbuf) {
  on(cdbuf, [&] { ReadShared(kSharedDoubles, ndx, cdbuf->cdvals); });
}
void wrci(int32_t ndx, CIBUF* cibuf) {
  on(cibuf, [&] { WriteShared(kSharedInts, ndx, cibuf->civals); });
}
void wrcd(int32_t ndx, CDBUF* cdbuf) {
  on(cdbuf, [&] { WriteShared(kSharedDoubles, ndx, cdbuf->cdvals); });
}
void wrci_(int32_t ndx, CIBUF* cibuf) {
  on(cibuf, [&] {
    if (IsEntry(ndx)) command(send(L(ndx), L(cibuf->civals[ndx])), WRCI, Mode::Post);
  });
}
void ClearCI99() { command(send(L(99), L(0)), WRCI, Mode::Post); }

// Raw blocks. A block whose length is 0 posts an empty request.
void wrBlk(char* buffer) {
  on(buffer, [&] { command(send(BlockPieces{buffer, BlockLength(buffer)}), WRBLK, Mode::Post); });
}
int32_t rdBlk(char* buffer) {
  return on(buffer, [&] {
    int32_t received = kLinkTimeout;
    command(send(), RDBLK, Mode::W, reply(BlockReply{buffer, &received}));
    return received;
  });
}

// Aliases.
void rasms(TSRP* t) { rifs(t); }
void wrasmo(TSRP* t) { wrdigo(t); }
void wrasmob(int32_t an, int32_t bitnr, int32_t value) { wrdigob(an, bitnr, value); }
void rdasmi(TSRP* t) { rddigi(t); }
int32_t rdasmib(int32_t an, int32_t bitnr) { return rddigib(an, bitnr); }
void rdasms(TSRP* t) { rdifs(t); }
int32_t rdasmsb(int32_t an, int32_t bitnr) { return rdifsb(an, bitnr); }
void rdasmepc(TSRP* t) { rdepc(t); }
void rdasmo(TSRP* t) { rddigo(t); }
int32_t rdasmob(int32_t an, int32_t bitnr) { return rddigob(an, bitnr); }

// CNC task commands: start, stop, continue and single-step a task, read its
// status, and read or write its task buffer. A buffer of up to 1000 bytes
// travels in the link; a larger one through an area of the card's shared
// RAM window that the card names in its answer.
#include <cstdint>
#include <cstring>

#include "controller/frame.h"
#include "varix/cnc.h"

using namespace varix::controller;

namespace {

constexpr int32_t kNoArea = 4;  // no shared RAM window, or no area named in it

static_assert(8 + CBCNCT_LINK_MAX_BYTES <= MXI_TX_BUFFER_SIZE &&
                  4 + CBCNCT_LINK_MAX_BYTES <= MXI_RX_BUFFER_SIZE,
              "a link-sized task buffer fits the request and the reply");

// What may be sent at all: a negative size has no meaning, and a null
// buffer is usable only when it holds nothing.
bool Describable(const CBCNCT* c) {
  return c != nullptr && c->size >= 0 && (c->Buffer != nullptr || c->size == 0);
}

bool ThroughLink(const CBCNCT& c) { return c.size <= CBCNCT_LINK_MAX_BYTES; }

// The exchange of a buffer above the link's size: the card answers its
// status and, on 0, the offset of an area in its shared RAM window, which
// `copy` then fills or empties. The card gets no notice of the copy. The
// result is the card's status, or kNoArea when there is no window or the
// area does not lie wholly inside it (the offset comes from the card and
// must not reach past the window).
template <class Copy>
int32_t ThroughWindow(const CardLock& lock, const CBCNCT& c, Copy copy) {
  char* const window = GetAppPointerSCS0(lock.card());
  if (window == nullptr) return kNoArea;
  int32_t status = 0;
  Exchange(lock, send(L(c.TaskNr), L(c.size)), RDCBCNCT_SHMEM, Mode::W, reply(l(&status)));
  if (status != 0) return status;
  int32_t offset = 0;
  l(&offset).take(lock.card(), 0);
  const uint64_t window_size = qv_GetDevSizeRAM(lock.card());
  const auto size = static_cast<uint64_t>(c.size);
  if (offset <= 0 || static_cast<uint64_t>(offset) > window_size ||
      size > window_size - static_cast<uint64_t>(offset))
    return kNoArea;
  copy(window + offset, static_cast<size_t>(size));
  return 0;
}

}  // namespace

void startcnct(int32_t TaskNr) { command(send(L(TaskNr)), STARTCNCT, Mode::W); }
void stopcnct(int32_t TaskNr) { command(send(L(TaskNr)), STOPCNCT, Mode::W); }
void contcnct(int32_t TaskNr) { command(send(L(TaskNr)), CONTCNCT, Mode::W); }
void stepcnct(int32_t TaskNr) { command(send(L(TaskNr)), STEPCNCT, Mode::W); }
void rdcncts(int32_t TaskNr, CNCTS* cncts) {
  on(cncts, [&] {
    command(send(L(TaskNr)), RDCNCTS, Mode::W, reply(R(cncts, sizeof(CNCTS), 4)));
  });
}

// The card's status word decides, not the wait: it is read whatever the
// wait returned.
int rdcbcnct(CBCNCT* c) {
  if (!Describable(c)) return kLinkTimeout;
  const CardLock lock(SelectedCard());
  if (!lock.linked()) return kLinkTimeout;
  if (!ThroughLink(*c))
    return ThroughWindow(lock, *c, [&](const char* area, size_t size) {
      std::memcpy(c->Buffer, area, size);
    });
  int32_t status = 0;
  Exchange(lock, send(L(c->TaskNr), L(c->size)), RDCBCNCT, Mode::W, reply(l(&status)));
  if (status == 0) R(c->Buffer, static_cast<unsigned>(c->size), 8).take(lock.card(), 0);
  return status;
}

int wrcbcnct(CBCNCT* c) {
  if (!Describable(c)) return kLinkTimeout;
  const CardLock lock(SelectedCard());
  if (!lock.linked()) return kLinkTimeout;
  int32_t status = 0;
  if (ThroughLink(*c))
    Exchange(lock, send(L(c->TaskNr), L(c->size), W(c->Buffer, static_cast<unsigned>(c->size), 8)),
             WRCBCNCT, Mode::W, reply(l(&status)));
  else
    status = ThroughWindow(lock, *c, [&](char* area, size_t size) {
      std::memcpy(area, c->Buffer, size);
    });
  // The card answers a buffer it took with the opcode itself.
  return status == WRCBCNCT ? 0 : status;
}

// The command frame: every controller command is one exchange with the
// card's operating system over the command link, on the selected card,
// under that card's mutex. One line per command:
//
//   command(send(L(t->an)), RDJAC, Mode::W, reply(d(&t->jac)));
//
// is "send the axis number as a long, post RDJAC and wait for the result,
// read one double into jac". The items are the link's:
//
//   request  L(x) long, D(x) double, W(p, n, a) block, AT(as) axis list
//   reply    l(&x) long, d(&x) double, R(p, n, a) block,
//            if_ok(items...) read only when the wait returned 0
//
// Reply targets are untyped and written with memcpy, so fields of the
// packed records (whose doubles sit at 4 modulo 8) are fine targets.
//
// The frame touches the mailbox only while it holds the card's mutex and
// the card has an object and a located mailbox. Otherwise the command does
// nothing: commands with a result return kLinkTimeout, the others return.
// A command on a caller's record or value runs inside on(), which does the
// same for a null pointer before anything is read from it:
//
//   on(t, [&] { command(send(L(t->an), D(t->jac)), WRJAC, Mode::Post); });
//
// Direct reads take a value straight from the card's per-axis block (GDC)
// without a command: DirectRead(an, &GDC::rp, &GDC::aqp_rp).
#pragma once

#include <cstdint>
#include <optional>
#include <tuple>
#include <type_traits>

#include "card/link.h"
#include "card/quorio.h"
#include "platform/os/os.h"
#include "varix/varix.h"

namespace varix::controller {

// Creates the card's named mutex ("VarixMutex" and the card number in
// upper-case hexadecimal) unless it exists. A failed creation leaves none.
void CreateCardMutex(int card);

// Holds one card for a scope (CardGuard: its mutex, a card without one runs
// unlocked) and tells whether its mailbox may be used: only while the mutex
// is held and the card has an object and a located mailbox.
class CardLock {
 public:
  explicit CardLock(int card);
  int card() const { return card_; }
  bool owned() const { return guard_.owned(); }
  bool linked() const { return linked_; }
  // The card object while the card is held; null when the mutex was not
  // obtained or the card has no object.
  PciCard* object() const { return object_; }
  // Locates the mailbox afresh (the card may have moved or lost it since it
  // was opened, as a TX49 card does after a reset with another bank value);
  // what linked() then tells.
  bool Relocate();

  CardLock(const CardLock&) = delete;
  CardLock& operator=(const CardLock&) = delete;

 private:
  int card_;
  CardGuard guard_;
  PciCard* object_;
  bool linked_;
};

// How an opcode is posted, and what the caller waits for.
enum class Mode {
  Post,  // nothing
  C,     // until the card has taken the command: 0 or -4
  W,     // until the result word holds the opcode: 0, -1 or -4
  Z,     // as W, or any other non-zero result word, which is returned
};

// Request items.
struct L {
  explicit L(int32_t value) : value(value) {}
  void put(int card) const;
  int32_t value;
};
struct D {
  explicit D(double value) : value(value) {}
  void put(int card) const;
  double value;
};
struct W {
  W(const void* data, unsigned count, unsigned align) : data(data), count(count), align(align) {}
  void put(int card) const;
  const void* data;
  unsigned count;
  unsigned align;
};
// The axis list; clears flag bits 31 and 29 in the caller's record.
struct AT {
  explicit AT(AS* as) : as(as) {}
  void put(int card) const;
  AS* as;
};

// Reply items.
struct l {
  explicit l(void* target) : target(target) {}
  void take(int card, int result) const;
  void* target;
};
struct d {
  explicit d(void* target) : target(target) {}
  void take(int card, int result) const;
  void* target;
};
struct R {
  R(void* target, unsigned count, unsigned align) : target(target), count(count), align(align) {}
  void take(int card, int result) const;
  void* target;
  unsigned count;
  unsigned align;
};
template <class... Items>
struct IfOk {
  void take(int card, int result) const {
    if (result == 0) std::apply([&](const auto&... item) { (item.take(card, result), ...); }, items);
  }
  std::tuple<Items...> items;
};
template <class... Items>
IfOk<Items...> if_ok(Items... items) {
  return {{items...}};
}

template <class... Items>
struct Request {
  void put(int card) const {
    std::apply([&](const auto&... item) { (item.put(card), ...); }, items);
  }
  std::tuple<Items...> items;
};
template <class... Items>
Request<Items...> send(Items... items) {
  return {{items...}};
}

template <class... Items>
struct Reply {
  void take(int card, int result) const {
    std::apply([&](const auto&... item) { (item.take(card, result), ...); }, items);
  }
  std::tuple<Items...> items;
};
template <class... Items>
Reply<Items...> reply(Items... items) {
  return {{items...}};
}

// Posts the opcode in the mode; the wait's result (0 for Mode::Post).
int Post(int card, unsigned opcode, Mode mode);

// One exchange on a locked card: pointer reset, request, post, reply. The
// wait's result, or nothing when the mailbox may not be used.
template <class Sent, class Read = Reply<>>
std::optional<int> Exchange(const CardLock& lock, const Sent& request, unsigned opcode, Mode mode,
                            const Read& read = {}) {
  if (!lock.linked()) return std::nullopt;
  const int card = lock.card();
  qvMXI_RstMxiPtrs(card);
  request.put(card);
  const int result = Post(card, opcode, mode);
  read.take(card, result);
  return result;
}

// A whole command on the selected card: the wait's result, or kLinkTimeout
// when it could not use the mailbox.
template <class Sent, class Read = Reply<>>
int command(const Sent& request, unsigned opcode, Mode mode, const Read& read = {}) {
  const CardLock lock(SelectedCard());
  return Exchange(lock, request, opcode, mode, read).value_or(kLinkTimeout);
}

// Runs `body`, a command on the caller's `record`, only when there is a
// record: a null one means no traffic, and a command with a result then
// returns kLinkTimeout.
template <class Body>
auto on(const void* record, Body body) -> decltype(body()) {
  if (record != nullptr) return body();
  if constexpr (!std::is_void_v<decltype(body())>) return kLinkTimeout;
}

// A record for on() that stands for two: present only when both are.
inline const void* Both(const void* first, const void* second) {
  return first != nullptr && second != nullptr ? first : nullptr;
}

// Direct read of one field of axis `an`'s GDC block on the selected card.
// The block's address is taken under the card mutex; without a block (no
// mailbox, or an axis outside 0 to 17, which is never looked up) the value
// is 0, as it is when the card was closed while the read waited for the
// mutex. Nothing when the mutex was not obtained.
//
// The value travels through an out parameter below, so that the optional is
// built where the caller can see it and is optimised away.
template <class T>  // T: int32_t or double
bool ReadAxisField(int an, T GDC::*field, T* value);
// The same, divided by the ival of the block's `scale` (no test of the
// divisor: the card's scales are taken as they stand).
bool ReadAxisField(int an, double GDC::*field, SYSPARUN GDC::*scale, double* value);

template <class T, class... Scale>
std::optional<T> DirectRead(int an, T GDC::*field, Scale... scale) {
  T value;
  if (!ReadAxisField(an, field, scale..., &value)) return std::nullopt;
  return value;
}

}  // namespace varix::controller

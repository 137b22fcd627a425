#include "controller/frame.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "platform/kit/backend.h"

namespace varix::controller {

namespace {

// The card writes its block while the host reads it: each field is read
// with one access of its own width.
template <class T>
T LoadCardValue(T& field) {
  return std::atomic_ref<T>(field).load(std::memory_order_relaxed);
}

// The frame of a direct read. The block is looked up once the card is held:
// a close on another thread waits for every holder before it deletes the
// card, so the card object and its window cannot go away under the lookup
// or the read. An axis outside the 18 blocks is never looked up: it reads as
// a card without a block. Flattened: the whole uncontended path, the card
// lock and mutex included, becomes one function.
template <class T, class Read>
[[gnu::flatten]] bool ReadBlock(int an, T* value, Read read) {
  const CardLock lock(SelectedCard());
  if (!lock.owned()) return false;
  GDC* block = nullptr;
  if (lock.linked() && an >= 0 && an < VARIX_MAX_AXES) lock.object()->GetpGDC(an, &block);
  *value = block != nullptr ? read(*block) : T{};
  return true;
}

}  // namespace

void CreateCardMutex(int card) {
  // Two start-ups on two threads create one handle between them.
  static std::mutex creating;
  const std::lock_guard hold(creating);
  if (card < 0 || card >= kMaxCards || CardMutex(card) != nullptr) return;
  char name[32];
  std::snprintf(name, sizeof name, "%s%X", "VarixMutex", static_cast<unsigned>(card));
  // The processes that meet on the card share its mutex: all of the user's
  // on the hardware, those attached to one simulated machine on it. A
  // machine of this process alone gets a mutex that no name reaches.
  const std::optional<std::string> machine = kit::MachineName();
  SetCardMutex(card, machine ? os::NamedMutex::Create(name, *machine) : os::NamedMutex::CreatePrivate());
}

CardLock::CardLock(int card) : card_(card), guard_(card), object_(nullptr), linked_(false) {
  if (!guard_.owned()) return;
  object_ = CardObject(card);
  linked_ = object_ != nullptr && object_->pMxiDev != nullptr;
}

bool CardLock::Relocate() {
  if (object_ == nullptr) return false;
  MXIDEV* mailbox = nullptr;
  object_->GetpMxiDev(&mailbox);
  linked_ = mailbox != nullptr;
  return linked_;
}

void L::put(int card) const {
  int32_t item = value;
  qvMXI_LongToLink(card, &item);
}

void D::put(int card) const {
  double item = value;
  qvMXI_DoubleToLink(card, &item);
}

void W::put(int card) const {
  qvMXI_WriteLink(card, static_cast<char*>(const_cast<void*>(data)), count, align);
}

void AT::put(int card) const { qvMXI_SendAchsTab(card, as); }

void l::take(int card, int) const {
  int32_t item = 0;
  qvMXI_LongFromLink(card, &item);
  std::memcpy(target, &item, sizeof item);
}

void d::take(int card, int) const {
  double item = 0.0;
  qvMXI_DoubleFromLink(card, &item);
  std::memcpy(target, &item, sizeof item);
}

void R::take(int card, int) const { qvMXI_ReadLink(card, static_cast<char*>(target), count, align); }

int Post(int card, unsigned opcode, Mode mode) {
  switch (mode) {
    case Mode::Post:
      qvMXI_OpCodeToLink(card, opcode);
      return 0;
    case Mode::C:
      return qvMXI_OpCodeToLinkC(card, opcode);
    case Mode::W:
      return qvMXI_OpCodeToLinkW(card, opcode);
    case Mode::Z:
      return qvMXI_OpCodeToLinkZ(card, opcode);
  }
  return kLinkTimeout;
}

template <class T>
bool ReadAxisField(int an, T GDC::*field, T* value) {
  return ReadBlock(an, value, [&](GDC& block) { return LoadCardValue(block.*field); });
}
template bool ReadAxisField(int, int32_t GDC::*, int32_t*);
template bool ReadAxisField(int, double GDC::*, double*);

bool ReadAxisField(int an, double GDC::*field, SYSPARUN GDC::*scale, double* value) {
  return ReadBlock(an, value, [&](GDC& block) {
    return LoadCardValue(block.*field) / LoadCardValue((block.*scale).ival);
  });
}

}  // namespace varix::controller

#include "controller/frame.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace varix::controller {

namespace {

// The card writes its block while the host reads it: each field is read
// with one access of its own width.
template <class T>
T LoadCardValue(T& field) {
  return std::atomic_ref<T>(field).load(std::memory_order_relaxed);
}

// The axis's block on the card, or null. An axis outside the 18 blocks is
// never looked up: it reads as a card without a block.
GDC* BlockAddress(int card, int an) {
  GDC* block = nullptr;
  if (an >= 0 && an < VARIX_MAX_AXES) qvMXI_GetpGDC(card, an, &block);
  return block;
}

// The frame of a direct read. The block is looked up once the mutex is held:
// a close on another thread takes the mutex before it deletes the card, so
// the card object and its window cannot go away under the lookup or the read.
template <class T, class Read>
std::optional<T> ReadBlock(int an, Read read) {
  const CardLock lock(SelectedCard());
  if (!lock.owned()) return std::nullopt;
  GDC* const block = lock.linked() ? BlockAddress(lock.card(), an) : nullptr;
  return block != nullptr ? read(*block) : T{};
}

}  // namespace

void CreateCardMutex(int card) {
  // Two start-ups on two threads create one handle between them.
  static std::mutex creating;
  const std::lock_guard hold(creating);
  if (card < 0 || card >= kMaxCards || CardMutex(card) != nullptr) return;
  char name[32];
  std::snprintf(name, sizeof name, "%s%X", "VarixMutex", static_cast<unsigned>(card));
  SetCardMutex(card, os::NamedMutex::Create(name));
}

CardLock::CardLock(int card) : card_(card), guard_(card), linked_(false) {
  if (!guard_.owned()) return;
  const PciCard* object = CardObject(card);
  linked_ = object != nullptr && object->pMxiDev != nullptr;
}

bool CardLock::Relocate() {
  if (!guard_.owned()) return false;
  MXIDEV* mailbox = nullptr;
  qvMXI_GetpMxiDev(card_, &mailbox);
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
std::optional<T> DirectRead(int an, T GDC::*field) {
  return ReadBlock<T>(an, [&](GDC& block) { return LoadCardValue(block.*field); });
}
template std::optional<int32_t> DirectRead(int, int32_t GDC::*);
template std::optional<double> DirectRead(int, double GDC::*);

std::optional<double> DirectRead(int an, double GDC::*field, SYSPARUN GDC::*scale) {
  return ReadBlock<double>(an, [&](GDC& block) {
    return LoadCardValue(block.*field) / LoadCardValue((block.*scale).ival);
  });
}

}  // namespace varix::controller

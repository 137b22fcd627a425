// The host side of the command link: the request and reply streams in the
// mailbox, the four ways of posting an opcode, and the waits with the
// per-card poll counter that turns a dead card into immediate failures.
//
// The host writes the whole request, then stores the opcode with release
// order; it loads the result (or the command word) with acquire order
// before it reads the reply.
#include <atomic>
#include <cstring>

#include "card/board.h"
#include "card/link.h"
#include "hw/registers.h"
#include "platform/mmio.h"

namespace {

// Polls made by waits since the last success; at this many every wait
// fails at once until the counter is cleared.
constexpr int kFatalAccessLimit = 50000;
constexpr double kPollDelay = 0.0001;  // seconds

bool Tripped(const PciCard& card) { return card.FatalAccessErrors >= kFatalAccessLimit; }

// One poll's wait: 0.0001 s, cut short once `ended` holds, so that the wait
// ends within a few microseconds of the card's answer rather than at the
// end of the poll. The poll still counts as one.
template <typename Ended>
void PollDelay(PciCard& card, const Ended& ended) {
  const PciCard::Ended look(ended);
  card.DelayUntil(kPollDelay, &look);
}

// The wait rule on one mailbox word: poll while `pending`, one count and
// one delay per poll, then look again; `succeeded`, looked at afresh when
// the polling ends, clears the counter. `early` may end the wait after a
// delay with a code of its own. Each look reads the word once.
template <typename Pending, typename Succeeded, typename Early>
int Await(PciCard& card, int failure, int32_t (*word)(MXIDEV*), Pending pending,
          Succeeded succeeded, Early early) {
  MXIDEV* mailbox = card.pMxiDev;
  if (!Tripped(card) && mailbox != nullptr) {
    for (int32_t seen = word(mailbox); pending(seen);) {
      if (++card.FatalAccessErrors >= kFatalAccessLimit) break;
      PollDelay(card, [&] {
        const int32_t now = word(mailbox);
        return !pending(now) || early(now) != 0;
      });
      seen = word(mailbox);
      if (const int code = early(seen); code != 0) return code;
    }
    if (succeeded(word(mailbox))) card.FatalAccessErrors = 0;
  }
  return Tripped(card) ? failure : 0;
}

constexpr auto kNoEarlyEnd = [](int32_t) { return 0; };

// One section of the mailbox that a stream runs through.
struct Section {
  char* begin;
  size_t size;
};

// Where the next item of `count` bytes aligned to `align` goes, or null when
// it would not lie wholly inside the section (or the position is not in it).
// Alignment is reckoned on the whole address; the mailbox starts at a
// multiple of 8, so this is also the alignment of the mailbox offset.
char* Place(const Section& section, const char* position, uint64_t count, unsigned align) {
  if (section.begin == nullptr || position == nullptr) return nullptr;
  const auto begin = reinterpret_cast<uintptr_t>(section.begin);
  const uintptr_t end = begin + section.size;
  // An alignment of 0 is taken as 1: the item goes to the next byte.
  const uintptr_t mask = align > 1 ? uintptr_t{align} - 1 : 0;
  const uintptr_t at = (reinterpret_cast<uintptr_t>(position) + mask) & ~mask;
  if (reinterpret_cast<uintptr_t>(position) < begin || at < begin || at > end ||
      count > end - at)
    return nullptr;
  return reinterpret_cast<char*>(at);
}

Section RequestSection(MXIDEV* mailbox) {
  if (mailbox == nullptr) return {nullptr, 0};
  return {mailbox->TxSection.buffer, sizeof mailbox->TxSection.buffer};
}

Section ReplySection(MXIDEV* mailbox) {
  if (mailbox == nullptr) return {nullptr, 0};
  return {mailbox->RxSection.buffer, sizeof mailbox->RxSection.buffer};
}

// Streams never run past their section. An item that would not fit whole
// is dropped and the position moves to the end of the section, so that no
// later item lands out of order: writers write nothing more, readers give
// zeros. Without a mailbox, writers write nothing and readers give zeros.
void Put(const Section& section, UPTR& position, const void* item, uint64_t count,
         unsigned align) {
  char* at = Place(section, position.cptr, count, align);
  if (at == nullptr) {
    position.cptr = section.begin != nullptr ? section.begin + section.size : nullptr;
    return;
  }
  if (count != 0) std::memcpy(at, item, count);
  position.cptr = at + count;
}

void Take(const Section& section, UPTR& position, void* item, uint64_t count, unsigned align) {
  char* at = Place(section, position.cptr, count, align);
  if (at == nullptr) {
    if (item != nullptr && count != 0) std::memset(item, 0, count);
    position.cptr = section.begin != nullptr ? section.begin + section.size : nullptr;
    return;
  }
  if (item != nullptr && count != 0) std::memcpy(item, at, count);
  position.cptr = at + count;
}

}  // namespace

int PciCard::TxWaitCommand() {
  // A negative command word ends the wait but is no success.
  return Await(
      *this, kLinkNotTaken, Command, [](int32_t word) { return word > 0; },
      [](int32_t word) { return word == 0; }, kNoEarlyEnd);
}

int PciCard::RxWaitResult(int command) {
  return Await(
      *this, kLinkTimeout, Result, [&](int32_t word) { return word != command; },
      [&](int32_t word) { return word == command; },
      [](int32_t word) { return word == kLinkRefused ? kLinkRefused : 0; });
}

int PciCard::RxWaitCommand(int command) {
  return Await(
      *this, kLinkTimeout, Command, [&](int32_t word) { return word == command; },
      [&](int32_t word) { return word != command; }, kNoEarlyEnd);
}

// Looks before it counts and counts before it waits, so even an immediate
// answer costs one poll; any nonzero word other than the opcode is the
// card's code and counts as an answer.
int PciCard::RxWaitResultZ(int command) {
  MXIDEV* mailbox = pMxiDev;
  if (!Tripped(*this) && mailbox != nullptr) {
    for (;;) {
      const int32_t result = Result(mailbox);
      if (++FatalAccessErrors >= kFatalAccessLimit) break;
      PollDelay(*this, [&] { return Result(mailbox) != 0; });
      if (result == command) break;
      if (result != 0) {
        FatalAccessErrors = 0;
        return result;
      }
    }
    if (Result(mailbox) == command) FatalAccessErrors = 0;
  }
  return Tripped(*this) ? kLinkTimeout : 0;
}

void PciCard::RstMxiPtrs() {
  TxWaitCommand();
  MXITxPtr.cptr = pMxiDev != nullptr ? pMxiDev->TxSection.buffer : nullptr;
  MXIRxPtr.cptr = pMxiDev != nullptr ? pMxiDev->RxSection.buffer : nullptr;
}

// The opcode goes into the command word after the whole request, then the
// doorbell rings (a register on TX49 cards, a host word on the others). A
// card without a mailbox is not written.
void PciCard::OpCodeToLink(unsigned OpCode) {
  if (pMxiDev == nullptr) return;
  CommandWord(pMxiDev).store(static_cast<int32_t>(OpCode), std::memory_order_release);
  mmio_write32(irflag1, kDoorbellCommand);
}

int PciCard::OpCodeToLinkC(unsigned OpCode) {
  OpCodeToLink(OpCode);
  return RxWaitCommand(static_cast<int>(OpCode));
}

int PciCard::OpCodeToLinkW(unsigned OpCode) {
  if (pMxiDev != nullptr) ResultWord(pMxiDev).store(0, std::memory_order_relaxed);
  OpCodeToLink(OpCode);
  return RxWaitResult(static_cast<int>(OpCode));
}

int PciCard::OpCodeToLinkZ(unsigned OpCode) {
  if (pMxiDev != nullptr) ResultWord(pMxiDev).store(0, std::memory_order_relaxed);
  OpCodeToLink(OpCode);
  return RxWaitResultZ(static_cast<int>(OpCode));
}

// A null value goes out as 0, so that the stream keeps its shape; a null
// block writes nothing.
void PciCard::ByteToLink(char* value) {
  const char byte = value != nullptr ? *value : 0;
  Put(RequestSection(pMxiDev), MXITxPtr, &byte, sizeof byte, alignof(char));
}

void PciCard::LongToLink(int32_t* value) {
  const int32_t word = value != nullptr ? *value : 0;
  Put(RequestSection(pMxiDev), MXITxPtr, &word, sizeof word, sizeof(int32_t));
}

void PciCard::DoubleToLink(double* value) {
  const double number = value != nullptr ? *value : 0;
  Put(RequestSection(pMxiDev), MXITxPtr, &number, sizeof number, sizeof(double));
}

void PciCard::WriteLink(char* Buffer, unsigned Count, unsigned BytesToAlign) {
  if (Buffer == nullptr) Count = 0;
  Put(RequestSection(pMxiDev), MXITxPtr, Buffer, Count, BytesToAlign);
}

int PciCard::ByteFromLink(char* value) {
  Take(ReplySection(pMxiDev), MXIRxPtr, value, sizeof(char), alignof(char));
  return sizeof(char);
}

int PciCard::ByteFromLinkVoid() {
  Take(ReplySection(pMxiDev), MXIRxPtr, nullptr, sizeof(char), alignof(char));
  return sizeof(char);
}

int PciCard::LongFromLink(int32_t* value) {
  Take(ReplySection(pMxiDev), MXIRxPtr, value, sizeof(int32_t), sizeof(int32_t));
  return sizeof(int32_t);
}

int PciCard::DoubleFromLink(double* value) {
  Take(ReplySection(pMxiDev), MXIRxPtr, value, sizeof(double), sizeof(double));
  return sizeof(double);
}

void PciCard::ReadLink(char* Buffer, unsigned Count, unsigned BytesToAlign) {
  Take(ReplySection(pMxiDev), MXIRxPtr, Buffer, Count, BytesToAlign);
}

void PciCard::ClearFatalAccessErrors() { FatalAccessErrors = 0; }

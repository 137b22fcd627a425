// The special functions: single axis values, zero points, the controller
// parameter table, special-function words, latches, CNC task texts and a
// few card functions, one line per command where the command is one
// exchange. Commands on a caller's record or value run inside on():
// nothing crosses for a null one.
//
// A block of 4 bytes aligned to 4 is a long on the link, one of 8 aligned
// to 8 a double: the single words these commands send are written as L and
// D.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "controller/axis_list.h"
#include "controller/frame.h"
#include "controller/shared_requests.h"
#include "varix/opcodes.h"
#include "varix/specfunc.h"

using namespace varix::controller;

namespace {

// Opcodes of these commands that the card's enumerations leave unnamed.
enum : unsigned {
  kWriteTp = 128,
  kReadTpd = 131,
  kLatchRequest = 132,
  kReadLatchedRp = 133,
  kReadLatchedDp = 134,
  kOlsr = 135,
  kBurnAplPar = 136,
  kGetTimers = 137,
  kGetCncTaskFileHeader = 138,
  kGetCncTaskLineNr = 139,
  kGetMsgStr = 140,
  kReadAsmEcs = 141,
  kLatchRequestList = 142,
  kControllerParams = 254,
};

constexpr int32_t kLastAxis = VARIX_MAX_AXES - 1;
constexpr int32_t kLastTask = 3;

// The few commands that check an axis or task number replace one outside
// 0 to `last` by 0; the others send what they are given.
int32_t Checked(int32_t index, int32_t last) { return index >= 0 && index <= last ? index : 0; }

// A text reply: the card's byte count, then that many bytes. The count the
// card reports is not trusted: at most `room` bytes are copied (never past
// the receive buffer, never past what the caller said it holds), none for
// a negative count, and `copied` tells how many.
struct Text {
  Text(char* buffer, int32_t room, int32_t* copied)
      : buffer(buffer), room(std::clamp<int32_t>(room, 0, SPECFUNC_TEXT_MAX)), copied(copied) {}

  void take(int card, int result) const {
    int32_t count = 0;
    l(&count).take(card, result);
    *copied = std::clamp<int32_t>(count, 0, room);
    R(buffer, static_cast<unsigned>(*copied), 1).take(card, result);
  }

  char* buffer;
  int32_t room;
  int32_t* copied;
};

void SendSpecialFunction(AS* as, int32_t word, double value) {
  command(send(AT(as), L(word), D(value)), SSF, Mode::Post);
}

// The block of WRBLK that asks for an analog input.
struct AnalogInputRequest {
  uint16_t length;    // of the whole block, in bytes
  uint16_t function;  // a SUBOPCODE
  int32_t an;
  int32_t channel;
};
static_assert(sizeof(AnalogInputRequest) == 12);
static_assert(offsetof(AnalogInputRequest, function) == 2);
static_assert(offsetof(AnalogInputRequest, an) == 4);
static_assert(offsetof(AnalogInputRequest, channel) == 8);

int32_t LowAddressWord(const void* address) {
  return static_cast<int32_t>(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(address)));
}

}  // namespace

// The latch reply follows the stream rule from the receive buffer's start
// (4 bytes past an 8-byte boundary): lst at 4, let at 12, pu at 20, tu at
// 24 and the latched values from 28 on.
void varix::controller::ReadLatches(unsigned opcode, LATCH_INFOS* latch, double* buffer) {
  on(Both(latch, buffer), [&] {
    command(send(L(latch->san)), opcode, Mode::W,
            reply(d(&latch->lst), d(&latch->let), l(&latch->pu), l(&latch->tu),
                  R(buffer, LATCH_VALUES * sizeof(double), 8)));
  });
}

// Values of an axis through its record.
void wrtp(TSRP* t) { on(t, [&] { command(send(L(t->an), D(t->tp)), kWriteTp, Mode::Post); }); }
void rdtpd(TSRP* t) {
  on(t, [&] { command(send(L(t->an)), kReadTpd, Mode::W, reply(d(&t->tp))); });
}
void rdrpsync(TSRP* t) {
  on(t, [&] { command(send(L(t->an)), RDRPSYNC, Mode::W, reply(d(&t->rp))); });
}
void rdauxsync(TSRP* t) {
  on(t, [&] { command(send(L(t->an)), RDAUXSYNC, Mode::W, reply(d(&t->aux))); });
}
void rdasmecs(TSRP* t) {
  on(t, [&] { command(send(L(t->an)), kReadAsmEcs, Mode::W, reply(l(&t->scratch[3]))); });
}
// The axis is the argument, not the record's.
void gettimers(TSRP* t, int32_t an) {
  on(t, [&] {
    command(send(L(Checked(an, kLastAxis))), kGetTimers, Mode::W,
            reply(l(&t->scratch[0]), l(&t->scratch[1]), l(&t->scratch[2])));
  });
}
void rdrpd(TSRP* t) {
  on(t, [&] { if (auto v = DirectRead(t->an, &GDC::rp, &GDC::aqp_rpd)) t->rp = *v; });
}
void rddpd(TSRP* t) {
  on(t, [&] { if (auto v = DirectRead(t->an, &GDC::dp, &GDC::aqp_dpd)) t->dp = *v; });
}

// Values of one axis.
void rdrv(int32_t an, double* value) {
  on(value, [&] { command(send(L(Checked(an, kLastAxis))), RDRV, Mode::W, reply(d(value))); });
}
void cm(int32_t an, int32_t* value) {
  on(value, [&] { command(send(L(an), L(*value)), UPDCD, Mode::Post); });
}
// The 225 doubles, each at the next multiple of 8, lie back to back after
// the axis number: one block at 8.
void scp(int32_t an, CTRLRPARAMS* p) {
  on(p, [&] { command(send(L(an), W(p, sizeof *p, 8)), kControllerParams, Mode::Post); });
}
void szp(int32_t an, double Position) { command(send(L(an), D(Position)), SZP, Mode::Post); }
void szpa(int32_t an, double Position) { command(send(L(an), D(Position)), SZPA, Mode::Post); }
void szpr(int32_t an, double Position) { command(send(L(an), D(Position)), SZPR, Mode::Post); }

// Special-function words: an axis list, the command word, the value.
void ssf(int32_t an, int32_t word, double value) {
  AS as{1, {an}};
  SendSpecialFunction(&as, word, value);
}
void ssfi(int32_t an, int32_t word, double value, int PcapIndex) {
  AS as{static_cast<int32_t>(1 | AS_FLAG_INDEX_WORD), {an, PcapIndex}};
  SendSpecialFunction(&as, word, value);
}
// A list that does not fit its record is not sent (axis_list.h).
void ssfn(AS* as, int32_t word, double value) {
  OnList(as, [&] { SendSpecialFunction(as, word, value); });
}
// The index word goes into the caller's list after its axes. A list with no
// entry left for it, or whose count word already announces extra words,
// would have it overwrite the caller's words or land outside the record:
// such a list is not sent and stays as it is.
void ssfni(AS* as, int32_t word, double value, int PcapIndex) {
  on(as, [&] {
    const auto unoa = static_cast<uint32_t>(as->unoa);
    const uint32_t count = unoa & AS_COUNT_MASK;
    if (count >= AS_MAX_AXES || (unoa & (AS_FLAG_INDEX_WORD | AS_FLAG_TWO_WORDS)) != 0) return;
    as->san[count] = PcapIndex;
    as->unoa = static_cast<int32_t>(unoa | AS_FLAG_INDEX_WORD);
    SendSpecialFunction(as, word, value);
    // The list sender clears the flag; a command that could not use the
    // mailbox did not send the list, and the flag must not stay behind.
    as->unoa = static_cast<int32_t>(unoa);
  });
}

// Latches, the olsr record and the two-axis table.
void lpr(LATCH_INFOS* latch) {
  on(latch, [&] { command(send(W(latch, sizeof *latch, 4)), kLatchRequest, Mode::Post); });
}
void lprs(AS* as, LATCH_INFOS* latch) {
  on(latch, [&] {
    OnList(as, [&] {
      command(send(AT(as), W(latch, sizeof *latch, 4)), kLatchRequestList, Mode::Post);
    });
  });
}
void rdlrpr(LATCH_INFOS* latch, double* buffer) { ReadLatches(kReadLatchedRp, latch, buffer); }
void rdldpr(LATCH_INFOS* latch, double* buffer) { ReadLatches(kReadLatchedDp, latch, buffer); }
void olsr(OLSR_INFOS* o) { on(o, [&] { command(send(W(o, sizeof *o, 4)), kOlsr, Mode::Post); }); }
void spd2d(SPD2DPARAMS* p) { on(p, [&] { command(send(W(p, sizeof *p, 8)), RDCAP, Mode::W); }); }

// CNC task texts.
void getcnctsrclinenr(int32_t TaskNr, int32_t* LineNr) {
  on(LineNr, [&] {
    command(send(L(Checked(TaskNr, kLastTask))), kGetCncTaskLineNr, Mode::W, reply(l(LineNr)));
  });
}
void getcnctfh(int32_t TaskNr, FileHeader* fh) {
  on(fh, [&] {
    command(send(L(Checked(TaskNr, kLastTask))), kGetCncTaskFileHeader, Mode::W,
            reply(R(fh, sizeof *fh, 1)));
  });
}
// The card is not told the buffer's size: it is taken to hold the longest
// text the receive buffer can carry.
int32_t getmsgstr(int32_t an, char* result) {
  return on(result, [&] {
    int32_t copied = kLinkTimeout;  // replaced once the mailbox was used
    command(send(L(Checked(an, kLastAxis))), kGetMsgStr, Mode::W,
            reply(Text(result, SPECFUNC_TEXT_MAX, &copied)));
    return copied;
  });
}
// The card is told the buffer's size and is held to it.
int gettskstr(int TaskNr, char* buffer, int szbuffer) {
  return on(buffer, [&] {
    int32_t copied = kLinkTimeout;  // replaced once the mailbox was used
    command(send(L(TaskNr), L(szbuffer)), GETTSKSTR, Mode::W,
            reply(Text(buffer, szbuffer, &copied)));
    return copied;
  });
}

// Card functions.
// Only 0 asks the card to burn its parameters. Any other value, also one
// outside 0 to 100, posts nothing: writing the card's flash is not done on
// a value that may be a mistake.
void burnaplpar(int32_t an) {
  const CardLock lock(SelectedCard());
  if (an == 0)
    Exchange(lock, send(), kBurnAplPar, Mode::W);
  else if (lock.linked())
    qvMXI_RstMxiPtrs(lock.card());
}

// A card that did not answer gets its failure count cleared, so that the
// next commands wait again instead of failing at once.
int rdSampleTime(int32_t* SampleTime) {
  if (SampleTime == nullptr) return 0;
  const CardLock lock(SelectedCard());
  const auto result = Exchange(lock, send(), CLPSF, Mode::W, reply(if_ok(l(SampleTime))));
  if (result == 0) return 1;
  if (result.has_value()) qv_ClearFatalAccessErrors(lock.card());
  *SampleTime = 0;
  return 0;
}

int32_t rdAin(int32_t an, int32_t channel) {
  const AnalogInputRequest block{sizeof(AnalogInputRequest), RdAIN, an, channel};
  int32_t value = kLinkTimeout;  // replaced once the mailbox was used
  command(send(W(&block, sizeof block, 2)), WRBLK, Mode::W, reply(l(&value)));
  return value;
}

// No command of another thread or process reaches the card between the
// reset and the end of the delay. Without the mutex the card is left alone.
void CpuSoftReset() {
  const CardLock lock(SelectedCard());
  if (!lock.owned()) return;
  qv_LocalCpuSoftReset(lock.card());
  qv_Delay(lock.card(), 0.1);
}

// No card work.
int SelectIrq(int) {
  const CardLock lock(SelectedCard());
  return 0;
}
int SelectQpramAddress(unsigned int) {
  const CardLock lock(SelectedCard());
  return 0;
}
int32_t IntToPointer(int* var) { return LowAddressWord(var); }
int32_t DblToPointer(double* var) { return LowAddressWord(var); }
int32_t CharToPointer(char* var) { return LowAddressWord(var); }
void ReadLinkStatus(int* fae, int* ba) {
  if (fae != nullptr) *fae = 0;
  if (ba != nullptr) *ba = 0;
}

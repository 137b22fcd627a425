// The extended commands: splines, the card's status and secure-parameter
// blocks, the third latch table, single values of an axis or of the card,
// the environment string, task information, and the accessors that do not
// talk to the card. One line per command: request, opcode, mode, reply.
// Commands on a caller's record or value run inside on(): nothing crosses
// for a null one.
#include <algorithm>
#include <cstring>

#include "controller/axis_list.h"
#include "controller/frame.h"
#include "controller/shared_requests.h"
#include "varix/specfunck5.h"

using namespace varix::controller;

namespace {

// The reply item of a value of the card's.
l Value(int32_t* value) { return l(value); }
d Value(double* value) { return d(value); }

// A mode-Z reader: the card's value when it answered the opcode, otherwise
// 0, so that the caller never keeps a stale value.
template <class T, class Sent>
int ReadOrZero(const Sent& request, unsigned opcode, T* value) {
  return on(value, [&] {
    const int result = command(request, opcode, Mode::Z, reply(if_ok(Value(value))));
    if (result != 0) *value = T{};
    return result;
  });
}

// The word that card-wide values send where the per-axis commands send the
// axis number.
constexpr int32_t kCardWide = 0;

}  // namespace

// Splines: they send the request of the spooled linear moves; a list
// that does not fit its record, or whose axis numbers would pick values
// outside dtm, is not sent: these commands have no way to say that they cut
// it.
void LdSSplineA(AS* as, LMP* lmp) { SpooledLinearMove(as, lmp, LDSSPLINEA); }
void LdSSplineR(AS* as, LMP* lmp) { SpooledLinearMove(as, lmp, LDSSPLINER); }
void ExeSSpline(AS* as, LMP* lmp) { SpooledLinearMove(as, lmp, EXESSPLINE); }

// Status and parameter blocks, read back whatever the wait gave.
void rdQuorStatus(char* buffer, int size) {
  // No reply exceeds the receive buffer: a larger size delivers all of it and
  // leaves the rest of the caller's buffer alone.
  const auto count = static_cast<unsigned>(std::clamp(size, 0, QUOR_STATUS_MAX_SIZE));
  on(buffer, [&] { command(send(), RDQUORSTATUS, Mode::W, reply(R(buffer, count, 4))); });
}
void rdAsmSecureParams(int32_t an, char* buffer) {
  on(buffer, [&] {
    command(send(L(an)), RDASMSECUREPARAMS, Mode::W, reply(R(buffer, ASM_SECURE_PARAMS_SIZE, 4)));
  });
}
void wrAsmSecureParams(int32_t an, char* buffer) {
  on(buffer, [&] {
    command(send(L(an), W(buffer, ASM_SECURE_PARAMS_SIZE, 4)), WRASMSECUREPARAMS, Mode::W);
  });
}
void rdlmcpr(LATCH_INFOS* latch, double* buffer) { ReadLatches(RDLMCPR, latch, buffer); }
void wrslsp(int32_t an, double* value) {
  on(value, [&] { command(send(L(an), D(*value)), WRSLSP, Mode::Post); });
}
int rdslsp(int32_t an, double* value) {
  if (value == nullptr) return 0;
  const CardLock lock(SelectedCard());
  const auto result = Exchange(lock, send(L(an)), RDSLSP, Mode::W, reply(if_ok(d(value))));
  if (result == 0) return 1;
  // A card that did not answer must not make the next commands fail at once.
  if (result.has_value()) qv_ClearFatalAccessErrors(lock.card());
  *value = 0.0;
  return 0;
}

// Commands in mode Z: the wait's result is the command's. accstop sends no
// list that does not fit its record, and returns -4 for one.
int accstop(AS* as) {
  return ListFits(as) ? command(send(AT(as)), ACCSTOP, Mode::Z) : kLinkTimeout;
}

int getEnvStr(char* EnvStr) {
  if (EnvStr == nullptr) return kLinkTimeout;
  const size_t length = std::strlen(EnvStr) + 1;
  const CardLock lock(SelectedCard());
  int32_t n = 0;
  const auto result = Exchange(lock, send(L(static_cast<int32_t>(length)), W(EnvStr, length, 1)),
                               ENVSTR, Mode::Z, reply(if_ok(l(&n))));
  if (!result.has_value()) return kLinkTimeout;
  if (*result < 0) return *result;
  if (*result > 0) return kLinkRefused;
  // The buffer is known to hold the request and no more: the answer goes
  // into that much, cut if need be, and always ends in a zero byte there.
  const auto stored = static_cast<size_t>(std::clamp<int64_t>(n, 0, length - 1));
  R(EnvStr, stored, 1).take(lock.card(), *result);
  EnvStr[stored] = '\0';
  return std::max<int32_t>(n, 0);
}

int gettskinfo(int TaskNr, int* info) {
  return on(info, [&] {
    return command(send(L(TaskNr)), GETTSKINFO, Mode::Z, reply(if_ok(l(info))));
  });
}
int rdZeroOffset(int32_t an, double* value) { return ReadOrZero(send(L(an)), RDZEROOFFSET, value); }
int rdptp(int an, double* value) { return ReadOrZero(send(L(an)), RDPTP, value); }
int rdgfaux(int an, double* value) { return ReadOrZero(send(L(an)), RDGFAUX, value); }
int rdpir(int32_t* value) { return ReadOrZero(send(L(kCardWide)), RDPIR, value); }
int rdSplineBlockSize(int32_t* value) { return ReadOrZero(send(L(kCardWide)), RDSBS, value); }
int rdSampleTimeExpansion(int* value) { return ReadOrZero(send(L(kCardWide)), RDSTE, value); }
// Both values only when the card answered; then only the first is cleared.
int rddtv(double* value) {
  return on(value, [&] {
    const int result = command(send(), RDDTV, Mode::Z, reply(if_ok(d(value), d(value + 1))));
    if (result != 0) value[0] = 0.0;
    return result;
  });
}
int wrSplineBlockSize(int32_t* value) {
  return on(value, [&] { return command(send(L(kCardWide), L(*value)), WRSBS, Mode::Z); });
}
int wrSampleTimeExpansion(int* value) {
  return on(value, [&] { return command(send(L(kCardWide), L(*value)), WRSTE, Mode::Z); });
}
int wrgfaux(int an, double* value) {
  return on(value, [&] { return command(send(L(an), D(*value)), WRGFAUX, Mode::Z); });
}

// Accessors without card traffic. SelectedCard is the registry's own.
int rdUsTimer24b() { return qv_ReadTimer(SelectedCard()); }
char* qv_GetAppPointerSCS0(int CardNr) { return GetAppPointerSCS0(CardNr); }

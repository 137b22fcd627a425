// Overrides and profile buffers. One line per command: request, opcode,
// mode, reply. Commands on a caller's record or value run inside on():
// nothing crosses for a null one.
#include "controller/axis_list.h"
#include "controller/frame.h"
#include "varix/opcodes.h"
#include "varix/overrides.h"

using namespace varix::controller;

namespace {

// L(an); L(size); W(table, size x entry size, 8). A negative size or a table
// that would run past the request is not cut to fit: the card would move
// along a profile the caller never gave. Nothing is sent.
template <class Entry>
void SendProfile(int32_t an, int32_t size, const Entry* table, unsigned opcode, int32_t most) {
  if (table == nullptr || size < 0 || size > most) return;
  command(send(L(an), L(size), W(table, static_cast<unsigned>(size) * sizeof(Entry), 8)), opcode,
          Mode::Post);
}

}  // namespace

// The jog override of one axis.
void wrjovr(TSRP* t) { on(t, [&] { command(send(L(t->an), D(t->jovr)), WRJOVR, Mode::Post); }); }
void rdjovr(TSRP* t) {
  on(t, [&] { command(send(L(t->an)), RDJOVR, Mode::W, reply(d(&t->jovr))); });
}

// The override. The readers store what the reply holds, whatever the wait
// gave.
void wrtrovr(double* value) { on(value, [&] { command(send(D(*value)), WRTROVR, Mode::Post); }); }
void rdtrovr(double* value) { on(value, [&] { command(send(), RDTROVR, Mode::W, reply(d(value))); }); }
int wrtrovrst(double* value) {
  return on(value, [&] { return command(send(D(*value)), WRTROVRST, Mode::Z); });
}
int rdtrovrst(double* value) {
  return on(value, [&] { return command(send(), RDTROVRST, Mode::W, reply(d(value))); });
}

// The jerk value. Its reader never leaves a stale value behind.
int wrtrjerk(double* value) {
  return on(value, [&] { return command(send(D(*value)), WRTRJERK, Mode::Z); });
}
int rdtrjerk(double* value) {
  return on(value, [&] {
    const int result = command(send(), RDTRJERK, Mode::Z, reply(if_ok(d(value))));
    if (result != 0) *value = 0.0;
    return result;
  });
}

void utrovr(AS* as) { OnList(as, [&] { command(send(AT(as)), UTROVR, Mode::Post); }); }

// Profile tables.
void spd(int32_t an, int32_t size, SPDBUF* spdbuf) {
  SendProfile(an, size, spdbuf, SPD, SPD_MAX_ENTRIES);
}
void spvtd(int32_t an, int32_t size, SPVTDBUF* spvtdbuf) {
  SendProfile(an, size, spvtdbuf, SPVTD, SPVTD_MAX_ENTRIES);
}

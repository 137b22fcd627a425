// The controller's registers and limits: single values that the card keeps
// for the whole card or for one axis. Four families, each a line per
// command: card-wide registers (the word 0, then the value), per-axis words
// and per-axis doubles (the axis number, then the value), and plain readers
// in mode Z. The library copies the values and never looks at them.
//
// A null value sends nothing. Axis numbers go out as given: they index
// nothing on the host, and the card answers for its own axes.
#include "controller/frame.h"
#include "varix/specfunck5.h"

using namespace varix::controller;

namespace {

// The word that card-wide registers send where the per-axis commands send
// the axis number.
constexpr int32_t kCardWide = 0;

// Writers post and return; readers wait in mode W and read their value
// whatever the wait gave.
void WriteWord(unsigned opcode, int32_t an, const int32_t* value) {
  on(value, [&] { command(send(L(an), L(*value)), opcode, Mode::Post); });
}
void ReadWord(unsigned opcode, int32_t an, int32_t* value) {
  on(value, [&] { command(send(L(an)), opcode, Mode::W, reply(l(value))); });
}
void WriteDouble(unsigned opcode, int32_t an, const double* value) {
  on(value, [&] { command(send(L(an), D(*value)), opcode, Mode::Post); });
}
void ReadDouble(unsigned opcode, int32_t an, double* value) {
  on(value, [&] { command(send(L(an)), opcode, Mode::W, reply(d(value))); });
}

// The plain readers: the value only when the card answered the opcode.
template <class T>
int ReadPlain(unsigned opcode, T* value) {
  return on(value, [&] { return command(send(), opcode, Mode::Z, reply(if_ok(l(value)))); });
}

}  // namespace

// Card-wide registers.
void wrModeReg(int32_t* value) { WriteWord(WRMODEREG, kCardWide, value); }
void rdModeReg(int32_t* value) { ReadWord(RDMODEREG, kCardWide, value); }
void wrnfrax(int32_t* value) { WriteWord(WRSCHLEPPAX, kCardWide, value); }
void rdnfrax(int32_t* value) { ReadWord(RDSCHLEPPAX, kCardWide, value); }
void wrErrorReg(int32_t* value) { WriteWord(WRERRORREG, kCardWide, value); }
void rdErrorReg(int32_t* value) { ReadWord(RDERRORREG, kCardWide, value); }

// Per-axis words.
void wrGCR(int32_t an, int32_t* value) { WriteWord(WRGCR, an, value); }
void rdGCR(int32_t an, int32_t* value) { ReadWord(RDGCR, an, value); }
void wrSpecFunc(int32_t an, int32_t* value) { WriteWord(WRSPECFUNC, an, value); }
void rdSpecFunc(int32_t an, int32_t* value) { ReadWord(RDSPECFUNC, an, value); }
void wrControllerFlags(int32_t an, int32_t* value) { WriteWord(WRCTRLFLAGS, an, value); }
void rdControllerFlags(int32_t an, int32_t* value) { ReadWord(RDCTRLFLAGS, an, value); }
void rdMCiS(int32_t an, int32_t* value) { ReadWord(RDMCIS, an, value); }

// Per-axis doubles.
void wrMDVel(int32_t an, double* value) { WriteDouble(WRMDVEL, an, value); }
void rdMDVel(int32_t an, double* value) { ReadDouble(RDMDVEL, an, value); }
void wrMaxVel(int32_t an, double* value) { WriteDouble(WRMAXVEL, an, value); }
void rdMaxVel(int32_t an, double* value) { ReadDouble(RDMAXVEL, an, value); }
void wrMaxAcc(int32_t an, double* value) { WriteDouble(WRMAXACC, an, value); }
void rdMaxAcc(int32_t an, double* value) { ReadDouble(RDMAXACC, an, value); }
void wrEffRadius(int32_t an, double* value) { WriteDouble(WREFFRAD, an, value); }
void rdEffRadius(int32_t an, double* value) { ReadDouble(RDEFFRAD, an, value); }
void rdPosErr(int32_t an, double* value) { ReadDouble(RDPOSERR, an, value); }
void rdPE(int32_t an, double* value) { rdPosErr(an, value); }

// Plain readers. Only the logic version is cleared when the card does not
// answer; the other two keep the caller's value.
int rdPldVersion(int* value) {
  const int result = ReadPlain(RDPLDVERSION, value);
  if (result != 0 && value != nullptr) *value = 0;
  return result;
}
int rdOsVersion(int* value) { return ReadPlain(RDOSVERSION, value); }
int rdNumDigIO(unsigned* value) { return ReadPlain(GETNUMDIGIO, value); }

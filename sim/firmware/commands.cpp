/*
 * Maps each opcode to a row that names its handler, how it answers and, for single-value commands,
 * the axis value it touches. Orvex::Take finds the row with FindCommand and calls its handler,
 * which reads arguments from the request in wire order, acts on the system or one axis, and fills
 * the reply. A handler that cannot finish returns Refused, which Take turns into a result of -1.
 * Axis values live in two places: plain parameters in AxisParameters, and the GDC block in card
 * RAM, whose fields go through Load and Store because the host shares that memory.
 */
#include "sim/firmware/commands.h"

#include <algorithm>
#include <iterator>

#include "varix/opcodes.h"

namespace varix::sim::firmware {

namespace {

// Joins several lambdas into one callable so that std::visit picks the one matching the
// alternative held. An alternative added to AxisValue needs its own lambda in both visits below,
// or they no longer compile.
template <typename... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <typename... F>
Overloaded(F...) -> Overloaded<F...>;

// Decides the argument's width on the wire: a 32-bit word for the integer members, a double for
// everything else, scaled positions included.
bool IsLong(const AxisValue& value) {
  return std::holds_alternative<int32_t AxisParameters::*>(value) ||
         std::holds_alternative<int32_t GDC::*>(value);
}

// Undoes the multiplication in WriteValue: an internal 5000 with an ival of 1000 gives 5.0. The
// scale is loaded once, so the value tested against zero is the one divided by; a zero scale
// yields 0 instead of infinity or NaN.
double UserValue(double internal, const SYSPARUN& scale) {
  const double ival = Load(scale.ival);
  return ival != 0.0 ? internal / ival : 0.0;
}

// Reads the axis number that starts every per-axis request.
Axis* RequestedAxis(Orvex& os, RequestReader& request) {
  int32_t an = 0;
  // Null covers both a number that could not be read and one outside the card's axes, so callers
  // need a single check before they use the axis.
  return request.Long(&an) ? os.axis(an) : nullptr;
}

Outcome Nothing(Orvex&, RequestReader&, ReplyWriter&, const AxisValue&) { return Outcome::Done; }

Outcome GetInformation(Orvex& os, RequestReader&, ReplyWriter& reply, const AxisValue&) {
  const TOSI tosi = os.Information();
  return reply.Block(&tosi, sizeof tosi, 4) ? Outcome::Done : Outcome::Refused;
}

Outcome TransferSystemFile(Orvex& os, RequestReader& request, ReplyWriter& reply,
                           const AxisValue&) {
  // A bad file length is not a refusal: Receive succeeds and sets a code, which travels in the
  // reply while the result word still carries the opcode. Refused is left for requests that could
  // not be read.
  int32_t code = 0;
  if (!os.system_file().Receive(request, &code)) return Outcome::Refused;
  return reply.Long(code) ? Outcome::Done : Outcome::Refused;
}

Outcome StopSystem(Orvex& os, RequestReader&, ReplyWriter&, const AxisValue&) {
  os.Stop();
  return Outcome::Done;
}

// The axis's whole record as the host keeps it, positions in user units.
TSRP Record(const Axis& axis) {
  const AxisParameters& p = axis.parameters;
  const GDC& g = *axis.gdc;
  TSRP t{};
  t.an = axis.number;
  t.kp = p.kp;
  t.ki = p.ki;
  t.kd = p.kd;
  t.kpl = p.kpl;
  t.kfca = p.kfca;
  t.kfcv = p.kfcv;
  t.jac = p.jac;
  t.jvl = p.jvl;
  t.jtvl = p.jtvl;
  t.hac = p.hac;
  t.hvl = p.hvl;
  // The GDC block holds these four in internal units, each with a scale of its own; dv comes from
  // vdn. The other fields are copied as they stand.
  t.rp = UserValue(Load(g.rp), g.aqp_rp);
  t.dp = UserValue(Load(g.dp), g.aqp_dp);
  t.tp = UserValue(Load(g.tp), g.aqp_tp);
  t.dv = UserValue(Load(g.vdn), g.aqp_dv);
  t.lp = p.lp;
  t.aux = Load(g.aux_fast);
  t.sll = p.sll;
  t.slr = p.slr;
  t.ipw = p.ipw;
  t.mpe = p.mpe;
  t.sdec = p.sdec;
  t.gf = p.gf;
  t.mcp = Load(g.mcp);
  t.axst.status_word = Load(g.axst_fast);
  t.lsm = Load(g.lsm);
  t.digi = Load(g.asmi);
  t.digo = Load(g.asmo);
  return t;
}

Outcome ReadAxisRecord(Orvex& os, RequestReader& request, ReplyWriter& reply, const AxisValue&) {
  Axis* axis = RequestedAxis(os, request);
  if (axis == nullptr) return Outcome::Refused;
  const TSRP record = Record(*axis);
  return reply.Block(&record, sizeof record, 8) ? Outcome::Done : Outcome::Refused;
}

// The request is read whole before anything changes.
Outcome WriteValue(Orvex& os, RequestReader& request, ReplyWriter&, const AxisValue& field) {
  Axis* axis = RequestedAxis(os, request);
  int32_t word = 0;
  double number = 0.0;
  // Just one of word and number is filled, by the same type test that the visit below repeats
  // through its lambdas. Both must agree, or a value of 0 would be stored in place of the one
  // sent.
  if (axis == nullptr || !(IsLong(field) ? request.Long(&word) : request.Double(&number)))
    return Outcome::Refused;
  GDC& g = *axis->gdc;
  // A scaled position is stored in internal units: 2.5 with an ival of 1000 becomes 2500.
  std::visit(Overloaded{
                 [](std::monostate) {},
                 [&](double AxisParameters::*m) { axis->parameters.*m = number; },
                 [&](int32_t AxisParameters::*m) { axis->parameters.*m = word; },
                 [&](ScaledGdcValue s) { Store(g.*s.value, number * Load((g.*s.scale).ival)); },
                 [&](double GDC::*m) { Store(g.*m, number); },
                 [&](int32_t GDC::*m) { Store(g.*m, word); },
             },
             field);
  return Outcome::Done;
}

Outcome ReadValue(Orvex& os, RequestReader& request, ReplyWriter& reply, const AxisValue& field) {
  Axis* axis = RequestedAxis(os, request);
  if (axis == nullptr) return Outcome::Refused;
  const GDC& g = *axis->gdc;
  // Each lambda reports whether the reply took the value, so an empty field or a failed write ends
  // as Refused.
  const bool written = std::visit(
      Overloaded{
          [](std::monostate) { return false; },
          [&](double AxisParameters::*m) { return reply.Double(axis->parameters.*m); },
          [&](int32_t AxisParameters::*m) { return reply.Long(axis->parameters.*m); },
          [&](ScaledGdcValue s) { return reply.Double(UserValue(Load(g.*s.value), g.*s.scale)); },
          [&](double GDC::*m) { return reply.Double(Load(g.*m)); },
          [&](int32_t GDC::*m) { return reply.Long(Load(g.*m)); },
      },
      field);
  return written ? Outcome::Done : Outcome::Refused;
}

// The order here is the order on the wire, for WriteGains and ReadGains alike; moving an entry
// changes both commands.
constexpr double AxisParameters::*kGains[] = {&AxisParameters::kp,   &AxisParameters::ki,
                                              &AxisParameters::kd,   &AxisParameters::kpl,
                                              &AxisParameters::kfca, &AxisParameters::kfcv};

Outcome WriteGains(Orvex& os, RequestReader& request, ReplyWriter&, const AxisValue&) {
  Axis* axis = RequestedAxis(os, request);
  // All gains are gathered here first, so a request that breaks off leaves the axis with its old
  // set rather than a mixture.
  double gains[std::size(kGains)];
  for (double& gain : gains) {
    if (!request.Double(&gain)) return Outcome::Refused;
  }
  if (axis == nullptr) return Outcome::Refused;
  for (size_t i = 0; i < std::size(kGains); ++i) axis->parameters.*kGains[i] = gains[i];
  return Outcome::Done;
}

Outcome ReadGains(Orvex& os, RequestReader& request, ReplyWriter& reply, const AxisValue&) {
  Axis* axis = RequestedAxis(os, request);
  if (axis == nullptr) return Outcome::Refused;
  for (double AxisParameters::*gain : kGains) {
    if (!reply.Double(axis->parameters.*gain)) return Outcome::Refused;
  }
  return Outcome::Done;
}

// rdaxstb: one bit of the status word, by number.
Outcome ReadStatusBit(Orvex& os, RequestReader& request, ReplyWriter& reply, const AxisValue&) {
  Axis* axis = RequestedAxis(os, request);
  int32_t bit = 0;
  // The range check must precede the shift, since shifting a 32-bit value by a negative count or
  // by 32 and more is undefined. A status of 6 gives 1 for bit 2 and 0 for bit 0.
  if (axis == nullptr || !request.Long(&bit) || bit < 0 || bit > 31) return Outcome::Refused;
  const auto status = static_cast<uint32_t>(Load(axis->gdc->axst_fast));
  return reply.Long(static_cast<int32_t>((status >> bit) & 1)) ? Outcome::Done : Outcome::Refused;
}

// The time units (ctru), the zero offset switch (azo) and the latch source
// (lps) steer the motion of a real card; this card moves nothing, so they
// are checked and taken without changing what it reports.
template <int kLongs, bool kFirstIsAxis>
Outcome TakeSettings(Orvex& os, RequestReader& request, ReplyWriter&, const AxisValue&) {
  int32_t words[kLongs];
  for (int32_t& word : words) {
    if (!request.Long(&word)) return Outcome::Refused;
  }
  // The first word is checked as an axis number only where the row says so, as for LPS; CTRU and
  // AZO carry none.
  return !kFirstIsAxis || os.axis(words[0]) != nullptr ? Outcome::Done : Outcome::Refused;
}

using P = AxisParameters;
// These pairs must match the ones Record divides by, or a position written here would read back
// through RDAP in another scale.
constexpr ScaledGdcValue kRp{&GDC::rp, &GDC::aqp_rp};
constexpr ScaledGdcValue kDp{&GDC::dp, &GDC::aqp_dp};
constexpr ScaledGdcValue kTp{&GDC::tp, &GDC::aqp_tp};

// A posted command that succeeds leaves the result word untouched, but a refused one still puts -1
// there.
constexpr Answering kNone = Answering::None;
constexpr Answering kResult = Answering::Result;
constexpr Answering kResultOrCode = Answering::ResultOrCode;

// The member pointer's type also fixes the wire format: changing a field between double and
// int32_t changes what the host must send and receives. Rows without a value hold the empty
// alternative, which their handlers ignore. For the ResultOrCode rows, Take skips the handler when
// the card is set up with a nonzero z_code.
const Command kCommands[] = {
    {DUMMY, kResult, Nothing},
    {GETTOSI, kResult, GetInformation},
    {TXBF, kResult, TransferSystemFile},
    {RDAP, kResult, ReadAxisRecord},
    {STOPORVEX, kNone, StopSystem},
    {UF_K5, kNone, WriteGains},
    {RDF, kResult, ReadGains},
    {RDAXSTB, kResult, ReadStatusBit},
    {CTRU, kNone, TakeSettings<2, false>},
    {AZO, kNone, TakeSettings<1, false>},
    {LPS, kNone, TakeSettings<2, true>},

    {WRJAC, kNone, WriteValue, &P::jac},
    {WRJVL, kNone, WriteValue, &P::jvl},
    {WRJTVL, kNone, WriteValue, &P::jtvl},
    {WRHAC, kNone, WriteValue, &P::hac},
    {WRHVL, kNone, WriteValue, &P::hvl},
    {WRRP, kResult, WriteValue, kRp},
    {WRDP, kNone, WriteValue, kDp},
    {SHP, kNone, WriteValue, kTp},
    {WRMCP, kNone, WriteValue, &GDC::mcp},
    {WRSLL, kNone, WriteValue, &P::sll},
    {WRSLR, kNone, WriteValue, &P::slr},
    {WRIPW, kNone, WriteValue, &P::ipw},
    {WRMPE, kNone, WriteValue, &P::mpe},
    {WRSDEC, kNone, WriteValue, &P::sdec},
    {WRGF, kNone, WriteValue, &P::gf},
    {WRLP, kResult, WriteValue, &P::lp},
    {WRAUX, kResult, WriteValue, &GDC::aux_fast},
    {WRLPNDX, kResult, WriteValue, &P::lp},
    {WRJERKREL, kNone, WriteValue, &P::jerk_rel},
    {WRJERK, kNone, WriteValue, &P::jerk},
    {WRSTPOFF, kResultOrCode, WriteValue, &P::dp_offset},
    {WRDVOFFSET, kResultOrCode, WriteValue, &P::dv_offset},

    {RDAXST, kResult, ReadValue, &GDC::axst_fast},
    {RDJAC, kResult, ReadValue, &P::jac},
    {RDJVL, kResult, ReadValue, &P::jvl},
    {RDJTVL, kResult, ReadValue, &P::jtvl},
    {RDHAC, kResult, ReadValue, &P::hac},
    {RDHVL, kResult, ReadValue, &P::hvl},
    {RDMCP, kResult, ReadValue, &GDC::mcp},
    {RDSLL, kResult, ReadValue, &P::sll},
    {RDSLR, kResult, ReadValue, &P::slr},
    {RDIPW, kResult, ReadValue, &P::ipw},
    {RDMPE, kResult, ReadValue, &P::mpe},
    {RDSDEC, kResult, ReadValue, &P::sdec},
    {RDGF, kResult, ReadValue, &P::gf},
    {RDLP, kResult, ReadValue, &P::lp},
    {RDAUX, kResult, ReadValue, &GDC::aux_fast},
    {RDLPNDX, kResult, ReadValue, &P::lp},
    {RDJERKREL, kResult, ReadValue, &P::jerk_rel},
    {RDJERK, kResult, ReadValue, &P::jerk},
    {RDSTPOFF, kResultOrCode, ReadValue, &P::dp_offset},
    {RDDVOFFSET, kResultOrCode, ReadValue, &P::dv_offset},
};

}  // namespace

const Command* FindCommand(int32_t opcode) {
  // The first matching row wins, so a second row for an opcode would never be reached. The pointer
  // returned refers to the static table and needs no release.
  auto row = std::find_if(std::begin(kCommands), std::end(kCommands),
                          [&](const Command& command) { return command.opcode == opcode; });
  return row != std::end(kCommands) ? row : nullptr;
}

}  // namespace varix::sim::firmware

// The motion commands: axis-list commands, jogs and moves. The library
// interprets no motion value; each command copies the caller's values into
// the request in the order below and posts one opcode. One helper per
// request shape, one line per export.
//
// Per-axis values are picked by axis number in list order: a list of axes
// 3 and 1 sends dtm[3], then dtm[1]. A command whose list or record breaks
// its limits sends nothing (axis_list.h); it has no result to report it.
#include <cstddef>
#include <cstring>

#include "controller/axis_list.h"
#include "controller/frame.h"
#include "controller/shared_requests.h"
#include "varix/motion.h"
#include "varix/opcodes.h"

using namespace varix::controller;

namespace {

// Request item: for each listed axis a, in list order, the double at
// offset + a * stride in the caller's record or array. Only sent for lists
// whose axes are in range, so every value read lies inside the caller's
// per-axis array.
struct PerAxis {
  PerAxis(const AS* as, const void* record, size_t offset, size_t stride)
      : as(as), values(static_cast<const char*>(record) + offset), stride(stride) {}
  void put(int card) const {
    for (size_t i = 0; i < ListedAxes(*as); ++i) {
      double value;
      std::memcpy(&value, values + ListedAxis(*as, i) * stride, sizeof value);
      D(value).put(card);
    }
  }
  const AS* as;
  const char* values;
  size_t stride;
};

// A command on a list and a record that it sends whole or in part.
template <class Body>
void OnListAndRecord(AS* as, const void* record, Body body) {
  if (record != nullptr) OnList(as, body);
}

// A command that also picks values from `record` by axis number.
template <class Body>
void OnListedAxes(AS* as, const void* record, Body body) {
  if (record != nullptr && AxesInRange(as)) body();
}

// AT(as)
void SendList(AS* as, unsigned opcode, Mode mode) {
  OnList(as, [&] { command(send(AT(as)), opcode, mode); });
}

// AT(as); D(tsrp[a].tp) for each listed axis
void Jog(AS* as, const TSRP* tsrp, unsigned opcode) {
  OnListedAxes(as, tsrp, [&] {
    command(send(AT(as), PerAxis(as, tsrp, offsetof(TSRP, tp), sizeof(TSRP))), opcode,
            Mode::Post);
  });
}

// AT(as); W(record, targets, 8); D(target[a]) for each listed axis: the
// fixed part of the record, then the targets that follow it, picked by axis
// number. LMP: W(lmp, 24, 8) and dtm; HMP: W(hmp, 48, 8) and dtma.
void MoveWithTargets(AS* as, const void* record, size_t targets, unsigned opcode) {
  OnListedAxes(as, record, [&] {
    command(send(AT(as), W(record, targets, 8), PerAxis(as, record, targets, sizeof(double))),
            opcode, Mode::Post);
  });
}

// The index takes the list entry after the axes, and flag 31 announces it,
// so the list must have room for it and no flag of its own that would move
// it; a refused call leaves the list as it was. The move sends the index
// as the list's extra word and clears the flag; when it could not use the
// card it sent nothing, and the flag is cleared here, so that no later
// command on this list sends the index unasked.
void IndexedLinearMove(AS* as, LMP* lmp, int index, void (*move)(AS*, LMP*)) {
  if (lmp == nullptr || !AxesInRange(as)) return;
  const uint32_t unoa = static_cast<uint32_t>(as->unoa);
  if ((unoa & (AS_FLAG_INDEX_WORD | AS_FLAG_TWO_WORDS)) != 0) return;
  const size_t n = ListedAxes(*as);
  if (n >= AS_MAX_AXES) return;
  as->san[n] = index;
  as->unoa = static_cast<int32_t>(unoa | AS_FLAG_INDEX_WORD);
  move(as, lmp);
  as->unoa = static_cast<int32_t>(static_cast<uint32_t>(as->unoa) & ~AS_FLAG_INDEX_WORD);
}

// AT(as); W(cmp, 48, 8)
void CircularMove(AS* as, const CMP* cmp, unsigned opcode) {
  OnListAndRecord(as, cmp, [&] {
    command(send(AT(as), W(cmp, sizeof(CMP), 8)), opcode, Mode::Post);
  });
}

// AT(as); W(hmp3d, 48, 8); D(dtca3); D(pn1); D(pn2); D(pn3). dtma is never
// sent.
void SpatialCircularMove(AS* as, const HMP3D* h, unsigned opcode) {
  OnListAndRecord(as, h, [&] {
    command(send(AT(as), W(h, offsetof(HMP3D, dtca3), 8), D(h->dtca3), D(h->pn1), D(h->pn2),
                 D(h->pn3)),
            opcode, Mode::Post);
  });
}

}  // namespace

// AT(as); D(lmp->ac); D(lmp->vl); D(lmp->tvl); D(lmp->dtm[a]) for each listed
// axis: the same bytes as the unspooled linear moves.
void varix::controller::SpooledLinearMove(AS* as, const LMP* lmp, unsigned opcode) {
  OnListedAxes(as, lmp, [&] {
    command(send(AT(as), D(lmp->ac), D(lmp->vl), D(lmp->tvl),
                 PerAxis(as, lmp, offsetof(LMP, dtm), sizeof(double))),
            opcode, Mode::Post);
  });
}

// Axis-list commands. ra and rs wait for the card's result and drop it.
void ra(AS* as) { SendList(as, RA, Mode::W); }
void rs() { command(send(), RS, Mode::W); }
void cl(AS* as) { SendList(as, CL, Mode::Post); }
void clv(AS* as) { SendList(as, CLV, Mode::Post); }
void ol(AS* as) { SendList(as, OL, Mode::Post); }
void ssms(AS* as) { SendList(as, SSMS, Mode::Post); }
void sstps(AS* as) { SendList(as, SSTPS, Mode::Post); }
void sdels(AS* as) { SendList(as, SDELS, Mode::Post); }
void jhl(AS* as) { SendList(as, JHL, Mode::Post); }
void jhr(AS* as) { SendList(as, JHR, Mode::Post); }
void ms(AS* as) { SendList(as, MS, Mode::Post); }
void js(AS* as) { SendList(as, JS, Mode::Post); }
void RPtoDP(AS* as) { SendList(as, RPTODP, Mode::Post); }

// Jogs.
void jr(AS* as, TSRP* tsrp) { Jog(as, tsrp, JR); }
void ja(AS* as, TSRP* tsrp) { Jog(as, tsrp, JA); }
void jhi(AS* as, TSRP* tsrp) { Jog(as, tsrp, JHI); }

// Linear moves.
void mlr(AS* as, LMP* lmp) { MoveWithTargets(as, lmp, offsetof(LMP, dtm), MLR); }
void mla(AS* as, LMP* lmp) { MoveWithTargets(as, lmp, offsetof(LMP, dtm), MLA); }
void smlr(AS* as, LMP* lmp) { SpooledLinearMove(as, lmp, SMLR); }
void smla(AS* as, LMP* lmp) { SpooledLinearMove(as, lmp, SMLA); }
void smlai(AS* as, LMP* lmp, int PcapIndex) { IndexedLinearMove(as, lmp, PcapIndex, smla); }
void smlri(AS* as, LMP* lmp, int PcapIndex) { IndexedLinearMove(as, lmp, PcapIndex, smlr); }

// Circular moves.
void mcr(AS* as, CMP* cmp) { CircularMove(as, cmp, MCR); }
void mca(AS* as, CMP* cmp) { CircularMove(as, cmp, MCA); }
void smcr(AS* as, CMP* cmp) { CircularMove(as, cmp, SMCR); }
void smca(AS* as, CMP* cmp) { CircularMove(as, cmp, SMCA); }

// Helical moves.
void mhr(AS* as, HMP* hmp) { MoveWithTargets(as, hmp, offsetof(HMP, dtma), MHR); }
void mha(AS* as, HMP* hmp) { MoveWithTargets(as, hmp, offsetof(HMP, dtma), MHA); }
void smhr(AS* as, HMP* hmp) { MoveWithTargets(as, hmp, offsetof(HMP, dtma), SMHR); }
void smha(AS* as, HMP* hmp) { MoveWithTargets(as, hmp, offsetof(HMP, dtma), SMHA); }

// Circular moves in space.
void mca3d(AS* as, HMP3D* hmp3d) { SpatialCircularMove(as, hmp3d, MCA3D); }
void mcr3d(AS* as, HMP3D* hmp3d) { SpatialCircularMove(as, hmp3d, MCR3D); }
void smca3d(AS* as, HMP3D* hmp3d) { SpatialCircularMove(as, hmp3d, SMCA3D); }
void smcr3d(AS* as, HMP3D* hmp3d) { SpatialCircularMove(as, hmp3d, SMCR3D); }

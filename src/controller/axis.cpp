// The axis parameter and state commands: writes and reads of single TSRP
// fields, the fast reads straight from the card's per-axis block, the
// controller gains and the whole record, and the commands that take an axis
// number. One line per command: request, opcode, mode, reply. Commands on a
// caller's record or value run inside on(): nothing crosses for a null one.
#include "controller/frame.h"
#include "varix/varix.h"

using namespace varix::controller;

// Writes of one TSRP field: the axis number and the field, nothing back.
void wrjac(TSRP* t) { on(t, [&] { command(send(L(t->an), D(t->jac)), WRJAC, Mode::Post); }); }
void wrjvl(TSRP* t) { on(t, [&] { command(send(L(t->an), D(t->jvl)), WRJVL, Mode::Post); }); }
void wrjtvl(TSRP* t) { on(t, [&] { command(send(L(t->an), D(t->jtvl)), WRJTVL, Mode::Post); }); }
void wrhac(TSRP* t) { on(t, [&] { command(send(L(t->an), D(t->hac)), WRHAC, Mode::Post); }); }
void wrhvl(TSRP* t) { on(t, [&] { command(send(L(t->an), D(t->hvl)), WRHVL, Mode::Post); }); }
void wrrp(TSRP* t) { on(t, [&] { command(send(L(t->an), D(t->rp)), WRRP, Mode::W); }); }
void wrdp(TSRP* t) { on(t, [&] { command(send(L(t->an), D(t->dp)), WRDP, Mode::Post); }); }
void shp(TSRP* t) { on(t, [&] { command(send(L(t->an), D(t->tp)), SHP, Mode::C); }); }
void wrmcp(TSRP* t) { on(t, [&] { command(send(L(t->an), L(t->mcp)), WRMCP, Mode::Post); }); }
void wrsll(TSRP* t) { on(t, [&] { command(send(L(t->an), D(t->sll)), WRSLL, Mode::Post); }); }
void wrslr(TSRP* t) { on(t, [&] { command(send(L(t->an), D(t->slr)), WRSLR, Mode::Post); }); }
void wripw(TSRP* t) { on(t, [&] { command(send(L(t->an), D(t->ipw)), WRIPW, Mode::Post); }); }
void wrmpe(TSRP* t) { on(t, [&] { command(send(L(t->an), D(t->mpe)), WRMPE, Mode::Post); }); }
void wrsdec(TSRP* t) { on(t, [&] { command(send(L(t->an), D(t->sdec)), WRSDEC, Mode::Post); }); }
void wrgf(TSRP* t) { on(t, [&] { command(send(L(t->an), D(t->gf)), WRGF, Mode::Post); }); }
void wrlp(TSRP* t) { on(t, [&] { command(send(L(t->an), D(t->lp)), WRLP, Mode::W); }); }
void wraux(TSRP* t) { on(t, [&] { command(send(L(t->an), D(t->aux)), WRAUX, Mode::W); }); }
void wrlpndx(TSRP* t) { on(t, [&] { command(send(L(t->an), D(t->lp)), WRLPNDX, Mode::W); }); }

// Reads of one TSRP field over the link, read back whatever the wait gave.
void rdaxst(TSRP* t) {
  on(t, [&] { command(send(L(t->an)), RDAXST, Mode::W, reply(l(&t->axst))); });
}
void rdjac(TSRP* t) { on(t, [&] { command(send(L(t->an)), RDJAC, Mode::W, reply(d(&t->jac))); }); }
void rdjvl(TSRP* t) { on(t, [&] { command(send(L(t->an)), RDJVL, Mode::W, reply(d(&t->jvl))); }); }
void rdjtvl(TSRP* t) {
  on(t, [&] { command(send(L(t->an)), RDJTVL, Mode::W, reply(d(&t->jtvl))); });
}
void rdhac(TSRP* t) { on(t, [&] { command(send(L(t->an)), RDHAC, Mode::W, reply(d(&t->hac))); }); }
void rdhvl(TSRP* t) { on(t, [&] { command(send(L(t->an)), RDHVL, Mode::W, reply(d(&t->hvl))); }); }
void rdmcp(TSRP* t) { on(t, [&] { command(send(L(t->an)), RDMCP, Mode::W, reply(l(&t->mcp))); }); }
void rdsll(TSRP* t) { on(t, [&] { command(send(L(t->an)), RDSLL, Mode::W, reply(d(&t->sll))); }); }
void rdslr(TSRP* t) { on(t, [&] { command(send(L(t->an)), RDSLR, Mode::W, reply(d(&t->slr))); }); }
void rdipw(TSRP* t) { on(t, [&] { command(send(L(t->an)), RDIPW, Mode::W, reply(d(&t->ipw))); }); }
void rdmpe(TSRP* t) { on(t, [&] { command(send(L(t->an)), RDMPE, Mode::W, reply(d(&t->mpe))); }); }
void rdsdec(TSRP* t) {
  on(t, [&] { command(send(L(t->an)), RDSDEC, Mode::W, reply(d(&t->sdec))); });
}
void rdgf(TSRP* t) { on(t, [&] { command(send(L(t->an)), RDGF, Mode::W, reply(d(&t->gf))); }); }
void rdlp(TSRP* t) { on(t, [&] { command(send(L(t->an)), RDLP, Mode::W, reply(d(&t->lp))); }); }
void rdaux(TSRP* t) { on(t, [&] { command(send(L(t->an)), RDAUX, Mode::W, reply(d(&t->aux))); }); }
void rdlpndx(TSRP* t) {
  on(t, [&] { command(send(L(t->an)), RDLPNDX, Mode::W, reply(d(&t->lp))); });
}

// Fast reads from the axis's GDC block; no command is posted.
void rddp(TSRP* t) {
  on(t, [&] { if (auto v = DirectRead(t->an, &GDC::dp, &GDC::aqp_dp)) t->dp = *v; });
}
void rdrp(TSRP* t) {
  on(t, [&] { if (auto v = DirectRead(t->an, &GDC::rp, &GDC::aqp_rp)) t->rp = *v; });
}
void rdtp(TSRP* t) {
  on(t, [&] { if (auto v = DirectRead(t->an, &GDC::tp, &GDC::aqp_tp)) t->tp = *v; });
}
void rddv(TSRP* t) {
  on(t, [&] { if (auto v = DirectRead(t->an, &GDC::vdn, &GDC::aqp_dv)) t->dv = *v; });
}
void rdaxstf(TSRP* t) {
  on(t, [&] { if (auto v = DirectRead(t->an, &GDC::axst_fast)) t->axst.status_word = *v; });
}
void rdlsm(TSRP* t) {
  on(t, [&] { if (auto v = DirectRead(t->an, &GDC::lsm)) t->lsm = *v; });
}
void rdauxf(TSRP* t) {
  on(t, [&] { if (auto v = DirectRead(t->an, &GDC::aux_fast)) t->aux = *v; });
}
int rdpeaux(int an, double* value) {
  return on(value, [&] {
    const auto v = DirectRead(an, &GDC::PosErrAux, &GDC::aqp_rp);
    if (!v) return kLinkTimeout;
    *value = *v;
    return 0;
  });
}

// Controller gains, the whole record and the time units.
void uf(TSRP* t) {
  on(t, [&] {
    command(send(L(t->an), D(t->kp), D(t->ki), D(t->kd), D(t->kpl), D(t->kfca), D(t->kfcv)),
            UF_K5, Mode::Post);
  });
}
void rdf(TSRP* t) {
  on(t, [&] {
    command(send(L(t->an)), RDF, Mode::W,
            reply(d(&t->kp), d(&t->ki), d(&t->kd), d(&t->kpl), d(&t->kfca), d(&t->kfcv)));
  });
}
// The card's reply replaces the whole record, the axis number included.
void rdap(TSRP* t) {
  on(t, [&] { command(send(L(t->an)), RDAP, Mode::W, reply(R(t, sizeof(TSRP), 8))); });
}
void ctru(TRU* tru) { on(tru, [&] { command(send(W(tru, sizeof(TRU), 4)), CTRU, Mode::Post); }); }

// Commands that take an axis number or a plain value.
void azo(int32_t set) { command(send(L(set)), AZO, Mode::Post); }
void lps(int32_t an, int32_t mst) { command(send(L(an), L(mst)), LPS, Mode::Post); }
int32_t rdaxstb(int32_t an, int32_t bitnr) {
  // The reply always replaces it once the mailbox was used.
  int32_t word = kLinkTimeout;
  command(send(L(an), L(bitnr)), RDAXSTB, Mode::W, reply(l(&word)));
  return word;
}
void wrJerkRel(int32_t an, double* value) {
  on(value, [&] { command(send(L(an), D(*value)), WRJERKREL, Mode::Post); });
}
void rdJerkRel(int32_t an, double* value) {
  on(value, [&] { command(send(L(an)), RDJERKREL, Mode::W, reply(d(value))); });
}
void wrJerk(int32_t an, double* value) {
  on(value, [&] { command(send(L(an), D(*value)), WRJERK, Mode::Post); });
}
void rdJerk(int32_t an, double* value) {
  on(value, [&] { command(send(L(an)), RDJERK, Mode::W, reply(d(value))); });
}

// Mode-Z offsets: the wait's result is the command's; a reader never
// leaves a stale value behind.
int wrdpoffset(int an, double* value) {
  return on(value, [&] { return command(send(L(an), D(*value)), WRSTPOFF, Mode::Z); });
}
int wrdvoffset(int an, double* value) {
  return on(value, [&] { return command(send(L(an), D(*value)), WRDVOFFSET, Mode::Z); });
}
int rddpoffset(int an, double* value) {
  return on(value, [&] {
    const int result = command(send(L(an)), RDSTPOFF, Mode::Z, reply(if_ok(d(value))));
    if (result != 0) *value = 0.0;
    return result;
  });
}
int rddvoffset(int an, double* value) {
  return on(value, [&] {
    const int result = command(send(L(an)), RDDVOFFSET, Mode::Z, reply(if_ok(d(value))));
    if (result != 0) *value = 0.0;
    return result;
  });
}

/* The per-axis records: the application's TSRP, the axis status word, the
 * card's per-axis block GDC as far as the host reads it, its scales, and the
 * record of ctru; then the axis parameter and state commands.
 *
 * Records are little-endian. TSRP is packed to 4 bytes (its doubles start at
 * 4 modulo 8); the card's records have every field at its natural alignment
 * and need no packing. In every bit-field word the member declared first is
 * bit 0. */
#ifndef VARIX_AXIS_H
#define VARIX_AXIS_H

#include "varix/types.h"

#define VARIX_MAX_AXES 18

/* The axis status word. The library moves the whole word; the bits are the
 * card's. */
typedef union AXST {
  int32_t status_word;
  struct {
    uint32_t toasm : 1;
    uint32_t eo : 1;
    uint32_t dnr : 1;
    uint32_t lslh : 1;
    uint32_t lsrh : 1;
    uint32_t lsls : 1;
    uint32_t lsrs : 1;
    uint32_t mpe : 1;
    uint32_t dhef : 1;
    uint32_t cef : 1;
    uint32_t nc : 2;
    uint32_t pe : 1;
    uint32_t cl : 1;
    uint32_t ip : 1;
    uint32_t ui : 1;
    uint32_t lpsf : 1;
    uint32_t ref : 1;
    uint32_t refhw : 1;
    uint32_t saf : 1;
    uint32_t temp2 : 9;
    uint32_t preCL : 1;
    uint32_t modPe : 1;
    uint32_t modCl : 1;
  } bit;
} AXST;

VARIX_ASSERT_SIZE(AXST, 4);

#pragma pack(push, 4)

/* The application's record of one axis; also the card's reply to rdap. */
typedef struct TSRP {
  int32_t an; /* axis number 0 to 17 */
  double kp;  /* controller gains kp to kfcv */
  double ki;
  double kd;
  double kpl;
  double kfca;
  double kfcv;
  double jac;
  double jvl;
  double jtvl;
  double jovr;
  double hac;
  double hvl;
  double rp; /* positions and velocity in user units */
  double dp;
  double tp;
  double dv;
  double lp;
  double aux;
  double sll;
  double slr;
  double ipw;
  double mpe;
  double sdec;
  double gf;
  int32_t mcp;
  AXST axst;
  int32_t lsm;
  int32_t epc;
  int32_t digi; /* axis inputs */
  int32_t digo; /* axis outputs */
  int32_t ifs;
  int32_t scratch[4];
} TSRP;

VARIX_ASSERT_SIZE(TSRP, 240);
VARIX_ASSERT_OFFSET(TSRP, kp, 4);
VARIX_ASSERT_OFFSET(TSRP, ki, 12);
VARIX_ASSERT_OFFSET(TSRP, kd, 20);
VARIX_ASSERT_OFFSET(TSRP, kpl, 28);
VARIX_ASSERT_OFFSET(TSRP, kfca, 36);
VARIX_ASSERT_OFFSET(TSRP, kfcv, 44);
VARIX_ASSERT_OFFSET(TSRP, jac, 52);
VARIX_ASSERT_OFFSET(TSRP, jvl, 60);
VARIX_ASSERT_OFFSET(TSRP, jtvl, 68);
VARIX_ASSERT_OFFSET(TSRP, jovr, 76);
VARIX_ASSERT_OFFSET(TSRP, hac, 84);
VARIX_ASSERT_OFFSET(TSRP, hvl, 92);
VARIX_ASSERT_OFFSET(TSRP, rp, 100);
VARIX_ASSERT_OFFSET(TSRP, dp, 108);
VARIX_ASSERT_OFFSET(TSRP, tp, 116);
VARIX_ASSERT_OFFSET(TSRP, dv, 124);
VARIX_ASSERT_OFFSET(TSRP, lp, 132);
VARIX_ASSERT_OFFSET(TSRP, aux, 140);
VARIX_ASSERT_OFFSET(TSRP, sll, 148);
VARIX_ASSERT_OFFSET(TSRP, slr, 156);
VARIX_ASSERT_OFFSET(TSRP, ipw, 164);
VARIX_ASSERT_OFFSET(TSRP, mpe, 172);
VARIX_ASSERT_OFFSET(TSRP, sdec, 180);
VARIX_ASSERT_OFFSET(TSRP, gf, 188);
VARIX_ASSERT_OFFSET(TSRP, mcp, 196);
VARIX_ASSERT_OFFSET(TSRP, axst, 200);
VARIX_ASSERT_OFFSET(TSRP, lsm, 204);
VARIX_ASSERT_OFFSET(TSRP, epc, 208);
VARIX_ASSERT_OFFSET(TSRP, digi, 212);
VARIX_ASSERT_OFFSET(TSRP, digo, 216);
VARIX_ASSERT_OFFSET(TSRP, ifs, 220);
VARIX_ASSERT_OFFSET(TSRP, scratch, 224);

#pragma pack(pop)

/* The scale of one kind of axis value: user value = internal value / ival. */
typedef struct SYSPARUN {
  double uval;
  double ival; /* internal units per user unit */
  int32_t u_den;
  int32_t u_num;
} SYSPARUN;

VARIX_ASSERT_SIZE(SYSPARUN, 24);
VARIX_ASSERT_OFFSET(SYSPARUN, ival, 8);
VARIX_ASSERT_OFFSET(SYSPARUN, u_den, 16);
VARIX_ASSERT_OFFSET(SYSPARUN, u_num, 20);

/* The card's per-axis block in card RAM, written by the card's operating
 * system. Only the fields the host reads are named; the rest belongs to the
 * card. Axis `an` starts at the card's GDC base + an * StructSizeGdC (the
 * stride the card publishes), not at an index into an array of these. */
typedef struct GDC {
  int32_t mcp;
  int32_t asmo;
  int32_t lsm;
  int32_t asmi;
  uint8_t card_16[24];
  double rp;
  double dp;
  double tp;
  double vdn;
  uint8_t card_72[800];
  SYSPARUN aqp_rp;
  SYSPARUN aqp_rpd;
  SYSPARUN aqp_dp;
  SYSPARUN aqp_dpd;
  SYSPARUN aqp_tp;
  uint8_t card_992[144];
  SYSPARUN aqp_dv;
  uint8_t card_1160[368];
  double aux_fast;
  int32_t axst_fast;
  uint8_t card_1540[20];
  double PosErrAux;
  uint8_t card_1568[27248];
} GDC;

VARIX_ASSERT_SIZE(GDC, 28816);
VARIX_ASSERT_OFFSET(GDC, asmo, 4);
VARIX_ASSERT_OFFSET(GDC, lsm, 8);
VARIX_ASSERT_OFFSET(GDC, asmi, 12);
VARIX_ASSERT_OFFSET(GDC, rp, 40);
VARIX_ASSERT_OFFSET(GDC, dp, 48);
VARIX_ASSERT_OFFSET(GDC, tp, 56);
VARIX_ASSERT_OFFSET(GDC, vdn, 64);
VARIX_ASSERT_OFFSET(GDC, aqp_rp, 872);
VARIX_ASSERT_OFFSET(GDC, aqp_rp.ival, 880);
VARIX_ASSERT_OFFSET(GDC, aqp_rpd, 896);
VARIX_ASSERT_OFFSET(GDC, aqp_dp, 920);
VARIX_ASSERT_OFFSET(GDC, aqp_dpd, 944);
VARIX_ASSERT_OFFSET(GDC, aqp_tp, 968);
VARIX_ASSERT_OFFSET(GDC, aqp_dv, 1136);
VARIX_ASSERT_OFFSET(GDC, aqp_dv.ival, 1144);
VARIX_ASSERT_OFFSET(GDC, aux_fast, 1528);
VARIX_ASSERT_OFFSET(GDC, axst_fast, 1536);
VARIX_ASSERT_OFFSET(GDC, PosErrAux, 1560);

/* The record sent whole by ctru. */
typedef struct TRU {
  int32_t pu;
  int32_t tu;
} TRU;

VARIX_ASSERT_SIZE(TRU, 8);
VARIX_ASSERT_OFFSET(TRU, tu, 4);

VARIX_BEGIN_DECLS

/* Every command acts on the selected card. A command that cannot use the
 * card's mailbox (no card started, no mailbox, or the card's mutex not
 * obtained within 5000 ms), or that is given a null record or value, does
 * nothing: those with a result return -4. */

/* Writes of one TSRP field of axis tsrp->an. */
VARIX_API void wrjac(TSRP* tsrp);
VARIX_API void wrjvl(TSRP* tsrp);
VARIX_API void wrjtvl(TSRP* tsrp);
VARIX_API void wrhac(TSRP* tsrp);
VARIX_API void wrhvl(TSRP* tsrp);
VARIX_API void wrrp(TSRP* tsrp);
VARIX_API void wrdp(TSRP* tsrp);
VARIX_API void shp(TSRP* tsrp);
VARIX_API void wrmcp(TSRP* tsrp);
VARIX_API void wrsll(TSRP* tsrp);
VARIX_API void wrslr(TSRP* tsrp);
VARIX_API void wripw(TSRP* tsrp);
VARIX_API void wrmpe(TSRP* tsrp);
VARIX_API void wrsdec(TSRP* tsrp);
VARIX_API void wrgf(TSRP* tsrp);
VARIX_API void wrlp(TSRP* tsrp);
VARIX_API void wraux(TSRP* tsrp);
VARIX_API void wrlpndx(TSRP* tsrp);

/* Reads of one TSRP field of axis tsrp->an over the command link. */
VARIX_API void rdaxst(TSRP* tsrp);
VARIX_API void rdjac(TSRP* tsrp);
VARIX_API void rdjvl(TSRP* tsrp);
VARIX_API void rdjtvl(TSRP* tsrp);
VARIX_API void rdhac(TSRP* tsrp);
VARIX_API void rdhvl(TSRP* tsrp);
VARIX_API void rdmcp(TSRP* tsrp);
VARIX_API void rdsll(TSRP* tsrp);
VARIX_API void rdslr(TSRP* tsrp);
VARIX_API void rdipw(TSRP* tsrp);
VARIX_API void rdmpe(TSRP* tsrp);
VARIX_API void rdsdec(TSRP* tsrp);
VARIX_API void rdgf(TSRP* tsrp);
VARIX_API void rdlp(TSRP* tsrp);
VARIX_API void rdaux(TSRP* tsrp);
VARIX_API void rdlpndx(TSRP* tsrp);

/* Fast reads straight from the card's per-axis block, without a command.
 * Without a block (no mailbox, an axis outside 0 to 17, or the card closed
 * while the read waited for its mutex) they store 0 and rdpeaux returns 0;
 * without the card's mutex they store nothing and rdpeaux returns -4. */
VARIX_API void rddp(TSRP* tsrp);
VARIX_API void rdrp(TSRP* tsrp);
VARIX_API void rdtp(TSRP* tsrp);
VARIX_API void rddv(TSRP* tsrp);
VARIX_API void rdaxstf(TSRP* tsrp);
VARIX_API void rdlsm(TSRP* tsrp);
VARIX_API void rdauxf(TSRP* tsrp);
VARIX_API int rdpeaux(int an, double* value);

/* Controller gains, the whole record, and the time units. */
VARIX_API void uf(TSRP* tsrp);
VARIX_API void rdf(TSRP* tsrp);
VARIX_API void rdap(TSRP* tsrp);
VARIX_API void ctru(TRU* tru);

/* Commands that take an axis number or a plain value. */
VARIX_API void azo(int32_t set);
VARIX_API void lps(int32_t an, int32_t mst);
VARIX_API int32_t rdaxstb(int32_t an, int32_t bitnr);
VARIX_API void wrJerkRel(int32_t an, double* value);
VARIX_API void rdJerkRel(int32_t an, double* value);
VARIX_API void wrJerk(int32_t an, double* value);
VARIX_API void rdJerk(int32_t an, double* value);
VARIX_API int wrdpoffset(int an, double* value);
VARIX_API int rddpoffset(int an, double* value);
VARIX_API int wrdvoffset(int an, double* value);
VARIX_API int rddvoffset(int an, double* value);

VARIX_END_DECLS

#endif

/* Motion commands: commands that take only an axis list, jogs, and moves
 * described by a motion record. The library copies the caller's values into
 * the request in a fixed order and posts one opcode; the card plans and runs
 * the motion. Only ra and rs wait for the card, and no command here reports
 * anything.
 *
 * The per-axis arrays dtm and dtma are indexed by axis number, not by list
 * position: a list of axes 3 and 1 sends dtm[3], then dtm[1]. Every command
 * that takes a list clears flag bits 31 and 29 in the caller's unoa. */
#ifndef VARIX_MOTION_H
#define VARIX_MOTION_H

#include "varix/axis.h"
#include "varix/mailbox.h"
#include "varix/types.h"

#pragma pack(push, 4)

/* A linear move. */
typedef struct LMP {
  double ac;  /* acceleration */
  double vl;  /* velocity */
  double tvl; /* target velocity */
  double dtm[VARIX_MAX_AXES]; /* target of each axis, by axis number */
} LMP;

VARIX_ASSERT_SIZE(LMP, 168);
VARIX_ASSERT_OFFSET(LMP, vl, 8);
VARIX_ASSERT_OFFSET(LMP, tvl, 16);
VARIX_ASSERT_OFFSET(LMP, dtm, 24);

/* A circular move. */
typedef struct CMP {
  double ac;
  double vl;
  double tvl;
  double phi;
  double dtca1;
  double dtca2;
} CMP;

VARIX_ASSERT_SIZE(CMP, 48);
VARIX_ASSERT_OFFSET(CMP, vl, 8);
VARIX_ASSERT_OFFSET(CMP, tvl, 16);
VARIX_ASSERT_OFFSET(CMP, phi, 24);
VARIX_ASSERT_OFFSET(CMP, dtca1, 32);
VARIX_ASSERT_OFFSET(CMP, dtca2, 40);

/* A helical move: the circle of CMP and a target for each axis. */
typedef struct HMP {
  double ac;
  double vl;
  double tvl;
  double phi;
  double dtca1;
  double dtca2;
  double dtma[VARIX_MAX_AXES]; /* by axis number */
} HMP;

VARIX_ASSERT_SIZE(HMP, 192);
VARIX_ASSERT_OFFSET(HMP, phi, 24);
VARIX_ASSERT_OFFSET(HMP, dtca2, 40);
VARIX_ASSERT_OFFSET(HMP, dtma, 48);

/* A circular move in space. Its moves send the first 80 bytes; dtma is
 * never sent. */
typedef struct HMP3D {
  double ac;
  double vl;
  double tvl;
  double phi;
  double dtca1;
  double dtca2;
  double dtca3;
  double pn1;
  double pn2;
  double pn3;
  double dtma[VARIX_MAX_AXES];
} HMP3D;

VARIX_ASSERT_SIZE(HMP3D, 224);
VARIX_ASSERT_OFFSET(HMP3D, phi, 24);
VARIX_ASSERT_OFFSET(HMP3D, dtca2, 40);
VARIX_ASSERT_OFFSET(HMP3D, dtca3, 48);
VARIX_ASSERT_OFFSET(HMP3D, pn1, 56);
VARIX_ASSERT_OFFSET(HMP3D, pn2, 64);
VARIX_ASSERT_OFFSET(HMP3D, pn3, 72);
VARIX_ASSERT_OFFSET(HMP3D, dtma, 80);

#pragma pack(pop)

VARIX_BEGIN_DECLS

/* A command sends nothing, and leaves the caller's records as they are,
 * when a pointer is null or the list does not fit its record: more than 18
 * entries for the listed axes and the extra words its flags announce. The
 * commands that pick values by axis number (jogs, LMP and HMP moves) also
 * send nothing when a listed axis number (the low 16 bits of its entry) is
 * above 17. smlai and smlri need room for the index in the list (at most 17
 * axes) and a list without flag bits 31 and 29. As every command here, they
 * also do nothing when the card's mailbox cannot be used. */

/* Commands that take an axis list. ra and rs wait for the card's result. */
VARIX_API void ra(AS* as);
VARIX_API void rs(void);
VARIX_API void cl(AS* as);
VARIX_API void clv(AS* as);
VARIX_API void ol(AS* as);
VARIX_API void ssms(AS* as);
VARIX_API void sstps(AS* as);
VARIX_API void sdels(AS* as);
VARIX_API void jhl(AS* as);
VARIX_API void jhr(AS* as);
VARIX_API void ms(AS* as);
VARIX_API void js(AS* as);
VARIX_API void RPtoDP(AS* as);

/* Jogs: the target tp of tsrp[a] for each listed axis a; tsrp holds a
 * record for every listed axis number. */
VARIX_API void jr(AS* as, TSRP* tsrp);
VARIX_API void ja(AS* as, TSRP* tsrp);
VARIX_API void jhi(AS* as, TSRP* tsrp);

/* Linear moves, relative and absolute, and their spooled forms. The index
 * variants store PcapIndex in as->san[n] and send it after the axes. */
VARIX_API void mlr(AS* as, LMP* lmp);
VARIX_API void mla(AS* as, LMP* lmp);
VARIX_API void smlr(AS* as, LMP* lmp);
VARIX_API void smla(AS* as, LMP* lmp);
VARIX_API void smlai(AS* as, LMP* lmp, int PcapIndex);
VARIX_API void smlri(AS* as, LMP* lmp, int PcapIndex);

/* Circular moves: the list and the record, no per-axis value. */
VARIX_API void mcr(AS* as, CMP* cmp);
VARIX_API void mca(AS* as, CMP* cmp);
VARIX_API void smcr(AS* as, CMP* cmp);
VARIX_API void smca(AS* as, CMP* cmp);

/* Helical moves: the circle and dtma of each listed axis. */
VARIX_API void mhr(AS* as, HMP* hmp);
VARIX_API void mha(AS* as, HMP* hmp);
VARIX_API void smhr(AS* as, HMP* hmp);
VARIX_API void smha(AS* as, HMP* hmp);

/* Circular moves in space: the list and the first 80 bytes of the record. */
VARIX_API void mca3d(AS* as, HMP3D* hmp3d);
VARIX_API void mcr3d(AS* as, HMP3D* hmp3d);
VARIX_API void smca3d(AS* as, HMP3D* hmp3d);
VARIX_API void smcr3d(AS* as, HMP3D* hmp3d);

VARIX_END_DECLS

#endif

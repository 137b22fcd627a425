/* Overrides and profile buffers: the jog override of one axis, the
 * override and jerk values that apply without an axis number, the axis list
 * of utrovr, and the tables of per-axis profile points of spd and spvtd. The
 * library passes every value through without looking at it. */
#ifndef VARIX_OVERRIDES_H
#define VARIX_OVERRIDES_H

#include "varix/axis.h"
#include "varix/mailbox.h"
#include "varix/types.h"

#pragma pack(push, 4)

/* One point of an spd table. */
typedef struct SPDBUF {
  double dtm;
} SPDBUF;

VARIX_ASSERT_SIZE(SPDBUF, 8);

/* One point of an spvtd table: position, velocity and time. */
typedef struct SPVTDBUF {
  double dtm;
  double vl;
  double t;
} SPVTDBUF;

VARIX_ASSERT_SIZE(SPVTDBUF, 24);
VARIX_ASSERT_OFFSET(SPVTDBUF, vl, 8);
VARIX_ASSERT_OFFSET(SPVTDBUF, t, 16);

#pragma pack(pop)

/* The most entries a table can have: the request holds an and size, then
 * the table. */
#define SPD_MAX_ENTRIES ((MXI_TX_BUFFER_SIZE - 8) / 8)     /* 12799 */
#define SPVTD_MAX_ENTRIES ((MXI_TX_BUFFER_SIZE - 8) / 24)  /* 4266 */

VARIX_BEGIN_DECLS

/* A null record, value or table sends nothing; so does a list that does not
 * fit its record (utrovr) and a size below 0 or above the table's maximum
 * (spd, spvtd). Nothing is sent either when the card's mailbox cannot be
 * used. The commands with a result then return -4. */

/* The jog override of axis tsrp->an. */
VARIX_API void wrjovr(TSRP* tsrp);
VARIX_API void rdjovr(TSRP* tsrp);

/* The override. The st forms return the card's answer: 0, -1 (refused) or
 * -4 (no answer in time) for rdtrovrst; 0, the card's own code or -4 for
 * wrtrovrst. */
VARIX_API void wrtrovr(double* value);
VARIX_API void rdtrovr(double* value);
VARIX_API int wrtrovrst(double* value);
VARIX_API int rdtrovrst(double* value);

/* The jerk value: 0, the card's own code or -4; rdtrjerk stores 0.0 unless
 * it returns 0. */
VARIX_API int wrtrjerk(double* value);
VARIX_API int rdtrjerk(double* value);

VARIX_API void utrovr(AS* as);

/* Profile tables of `size` entries for axis an. */
VARIX_API void spd(int32_t an, int32_t size, SPDBUF* spdbuf);
VARIX_API void spvtd(int32_t an, int32_t size, SPVTDBUF* spvtdbuf);

VARIX_END_DECLS

#endif

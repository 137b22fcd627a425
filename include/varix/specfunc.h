/* The special functions: single axis values through the TSRP record, zero
 * points, the controller parameter table, special-function words, latches,
 * the olsr record and the two-axis table, the texts, file headers and line
 * numbers of the CNC tasks, sample time, analog input, burning the
 * application parameters, the processor's soft reset, and a few exports
 * that do no card work.
 *
 * Records are little-endian and packed to 4 bytes (their doubles may start
 * at 4 modulo 8); they cross the command link byte for byte. */
#ifndef VARIX_SPECFUNC_H
#define VARIX_SPECFUNC_H

#include "varix/axis.h"
#include "varix/fh.h"
#include "varix/mailbox.h"
#include "varix/types.h"

#define CTRLRPARAMS_ROWS 15
#define SPD2D_VALUES 10
#define LATCH_VALUES 1000 /* doubles a latch reader copies into its buffer */

/* The longest text that getmsgstr and gettskstr copy: the receive buffer
 * after the count word. */
#define SPECFUNC_TEXT_MAX (MXI_RX_BUFFER_SIZE - 4)

#pragma pack(push, 4)

/* The controller parameter table of one axis, row after row. */
typedef struct CTRLRPARAMS {
  double val[CTRLRPARAMS_ROWS][CTRLRPARAMS_ROWS];
} CTRLRPARAMS;

VARIX_ASSERT_SIZE(CTRLRPARAMS, 1800);

/* A value table for two axes. */
typedef struct SPD2DPARAMS {
  int32_t size; /* passed through to the card */
  int32_t san[2];
  double dtma1[SPD2D_VALUES]; /* values of the first axis */
  double dtma2[SPD2D_VALUES]; /* values of the second axis */
} SPD2DPARAMS;

VARIX_ASSERT_SIZE(SPD2DPARAMS, 172);
VARIX_ASSERT_OFFSET(SPD2DPARAMS, san, 4);
VARIX_ASSERT_OFFSET(SPD2DPARAMS, dtma1, 12);
VARIX_ASSERT_OFFSET(SPD2DPARAMS, dtma2, 92);

/* A latch request, and the latch state that comes back with latched
 * values. */
typedef struct LATCH_INFOS {
  int32_t san; /* axis number */
  double lst;
  double let;
  int32_t pu;
  int32_t tu;
} LATCH_INFOS;

VARIX_ASSERT_SIZE(LATCH_INFOS, 28);
VARIX_ASSERT_OFFSET(LATCH_INFOS, lst, 4);
VARIX_ASSERT_OFFSET(LATCH_INFOS, let, 12);
VARIX_ASSERT_OFFSET(LATCH_INFOS, pu, 20);
VARIX_ASSERT_OFFSET(LATCH_INFOS, tu, 24);

/* The record of olsr. */
typedef struct OLSR_INFOS {
  int32_t san; /* axis number */
  double delay;
  double mcp;
} OLSR_INFOS;

VARIX_ASSERT_SIZE(OLSR_INFOS, 20);
VARIX_ASSERT_OFFSET(OLSR_INFOS, delay, 4);
VARIX_ASSERT_OFFSET(OLSR_INFOS, mcp, 12);

#pragma pack(pop)

VARIX_BEGIN_DECLS

/* Every command acts on the selected card. A command that cannot use the
 * card's mailbox (no card started, no mailbox, or the card's mutex not
 * obtained within 5000 ms), or that is given a null record, value or
 * buffer, does nothing: those with a count or value to return return -4,
 * rdSampleTime returns 0. Except where said, a command that waits for the
 * card's answer reads it whatever the wait gave: after a failed wait its
 * outputs hold what the receive buffer then holds. */

/* Values of axis tsrp->an through its record. */
VARIX_API void wrtp(TSRP* tsrp);
VARIX_API void rdtpd(TSRP* tsrp);
VARIX_API void rdrpsync(TSRP* tsrp);
VARIX_API void rdauxsync(TSRP* tsrp);
VARIX_API void rdasmecs(TSRP* tsrp);     /* into scratch[3] */
/* Timers of axis an (0 to 17, otherwise 0) into scratch[0] to [2]. */
VARIX_API void gettimers(TSRP* tsrp, int32_t an);
/* Straight from the axis's block on the card, without a command: rp or dp
 * in the scale of aqp_rpd or aqp_dpd; 0 without a block, nothing stored
 * without the card's mutex. */
VARIX_API void rdrpd(TSRP* tsrp);
VARIX_API void rddpd(TSRP* tsrp);

/* Values of one axis. rdrv replaces an axis outside 0 to 17 by 0; the
 * others send the number they are given. */
VARIX_API void rdrv(int32_t an, double* value);
VARIX_API void cm(int32_t an, int32_t* value);
VARIX_API void scp(int32_t an, CTRLRPARAMS* ctrlrparams);
VARIX_API void szp(int32_t an, double Position);
VARIX_API void szpa(int32_t an, double Position);
VARIX_API void szpr(int32_t an, double Position);

/* Special-function words for one axis or a list. ssfi and ssfni add the
 * index word PcapIndex after the listed axes; ssfni puts it into the
 * caller's list as san[n] (n = the count), which then holds its axes and
 * PcapIndex. ssfni needs room for that word: a list of more than 17 axes,
 * or one whose count word already carries flag 31 or 29, is not sent and
 * stays as it is. */
VARIX_API void ssf(int32_t an, int32_t command, double value);
VARIX_API void ssfi(int32_t an, int32_t command, double value, int PcapIndex);
VARIX_API void ssfn(AS* as, int32_t command, double value);
VARIX_API void ssfni(AS* as, int32_t command, double value, int PcapIndex);

/* Latch requests, and the latch readers: they send latch_infos->san, keep
 * it, overwrite lst, let, pu and tu, and copy LATCH_VALUES doubles into
 * buffer. */
VARIX_API void lpr(LATCH_INFOS* latch_infos);
VARIX_API void lprs(AS* as, LATCH_INFOS* latch_infos);
VARIX_API void rdlrpr(LATCH_INFOS* latch_infos, double* buffer);
VARIX_API void rdldpr(LATCH_INFOS* latch_infos, double* buffer);
VARIX_API void olsr(OLSR_INFOS* olsr);
VARIX_API void spd2d(SPD2DPARAMS* spd2dparams);

/* CNC task texts. A task outside 0 to 3, an axis outside 0 to 17, becomes
 * 0; gettskstr sends its task number as given. The text readers copy the
 * card's count of bytes, with no terminator added, and return the number
 * copied: never below 0, never more than SPECFUNC_TEXT_MAX, for gettskstr
 * never more than szbuffer. getmsgstr's result must hold SPECFUNC_TEXT_MAX
 * bytes unless the caller knows the card's longest message. */
VARIX_API void getcnctsrclinenr(int32_t TaskNr, int32_t* LineNr);
VARIX_API void getcnctfh(int32_t TaskNr, FileHeader* fh);
VARIX_API int32_t getmsgstr(int32_t an, char* result);
VARIX_API int gettskstr(int TaskNr, char* buffer, int szbuffer);

/* Card functions. burnaplpar asks the card to burn its application
 * parameters when an is 0; for any other value it only waits for the card
 * to take the previous command. rdSampleTime: 1 with the sample time, or 0
 * with *SampleTime 0 when the card did not answer, after which the link's
 * failure count starts afresh. CpuSoftReset resets the card's processor and
 * waits 0.1 s, holding the card's mutex throughout; without the mutex it
 * does nothing. */
VARIX_API void burnaplpar(int32_t an);
VARIX_API int rdSampleTime(int32_t* SampleTime);
VARIX_API int32_t rdAin(int32_t an, int32_t channel);
VARIX_API void CpuSoftReset(void);

/* No card work. SelectIrq and SelectQpramAddress wait for the card's mutex
 * and release it; their argument is not used. The *ToPointer exports return
 * the low 32 bits of the address, read as a signed value. ReadLinkStatus
 * writes 0 into both outputs. */
VARIX_API int SelectIrq(int IRQ);
VARIX_API int SelectQpramAddress(unsigned int segaddress);
VARIX_API int32_t IntToPointer(int* var);
VARIX_API int32_t DblToPointer(double* var);
VARIX_API int32_t CharToPointer(char* var);
VARIX_API void ReadLinkStatus(int* fae, int* ba);

VARIX_END_DECLS

#endif

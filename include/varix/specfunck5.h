/* The extended commands of the K5 generation: splines over an axis list,
 * the card's status block, the secure-parameter block of an axis, the third
 * latch table, single values of an axis or of the card, the environment
 * string, task information, three accessors without card traffic; then the
 * controller's registers and limits.
 *
 * The library passes every value, block and string through unchanged: their
 * meaning is the card's. */
#ifndef VARIX_SPECFUNCK5_H
#define VARIX_SPECFUNCK5_H

#include "varix/mailbox.h"
#include "varix/motion.h"
#include "varix/specfunc.h"
#include "varix/types.h"

/* The secure-parameter block of one axis, opaque to the library. */
#define ASM_SECURE_PARAMS_SIZE 96

/* The most of the card's status block that one read can deliver: the whole
 * receive buffer. */
#define QUOR_STATUS_MAX_SIZE MXI_RX_BUFFER_SIZE

/* The gear modes that wrGCR and rdGCR carry. */
typedef enum GEARMODES { GEAR_CLR = -1, GEAR_OFF = 0, GEAR_DP = 1, GEAR_RP = 2 } GEARMODES;

VARIX_BEGIN_DECLS

/* Every command acts on the selected card. A command that cannot use the
 * card's mailbox (no card started, no mailbox, or the card's mutex not
 * obtained within 5000 ms), or that is given a null list, record, value or
 * buffer, sends nothing: those returning a wait result return -4, rdslsp
 * returns 0. Commands without a result that wait for an answer read it
 * whatever the wait gave: after a failed wait their outputs hold what the
 * receive buffer then holds. */

/* Splines: the list, ac, vl and tvl of the record, then dtm[a] for each
 * listed axis a in list order; posted without waiting. Flags 31 and 29 are
 * cleared in the caller's list. A list that does not fit its record (more
 * than 18 entries for the listed axes and the extra words its flags
 * announce) or that lists an axis number above 17 (the low 16 bits of its
 * entry) is not sent. */
VARIX_API void LdSSplineA(AS* as, LMP* lmp);
VARIX_API void LdSSplineR(AS* as, LMP* lmp);
VARIX_API void ExeSSpline(AS* as, LMP* lmp);

/* The first `size` bytes of the card's status block; a size above
 * QUOR_STATUS_MAX_SIZE delivers that many and leaves the rest of the
 * buffer as it was, a size of 0 or less delivers nothing. */
VARIX_API void rdQuorStatus(char* buffer, int size);
/* The ASM_SECURE_PARAMS_SIZE bytes of axis an's secure parameters. */
VARIX_API void rdAsmSecureParams(int32_t an, char* buffer);
VARIX_API void wrAsmSecureParams(int32_t an, char* buffer);
/* The third latch table, as rdlrpr reads the first: sends latch_infos->san,
 * overwrites lst, let, pu and tu, copies LATCH_VALUES doubles into buffer. */
VARIX_API void rdlmcpr(LATCH_INFOS* latch_infos, double* buffer);
VARIX_API void wrslsp(int32_t an, double* value);
/* 1 with the card's value, or 0 with *value 0.0 when the card did not
 * answer, after which the link's failure count starts afresh. */
VARIX_API int rdslsp(int32_t an, double* value);

/* Commands in mode Z: each returns 0 when the card answered, -4 when no
 * answer came in time, or the code the card wrote instead. */
VARIX_API int accstop(AS* as); /* -4, and nothing sent, for a list that does not fit */
/* Sends the zero-terminated string in EnvStr and puts the card's answer of
 * n characters in its place. The buffer is known to hold only the request:
 * at most strlen(request) characters of the answer are stored, always with
 * a zero byte after them. Returns n (larger than what was stored when the
 * answer was cut; a negative count is an empty answer, 0), a negative wait
 * result as it is, or -1 for a code of the card. */
VARIX_API int getEnvStr(char* EnvStr);
VARIX_API int gettskinfo(int TaskNr, int* info); /* *info kept when the card did not answer */
/* Readers of one value: 0 (or 0.0) stored when the card did not answer. */
VARIX_API int rdZeroOffset(int32_t an, double* value);
VARIX_API int rdptp(int an, double* value);
VARIX_API int rdpir(int32_t* value);
VARIX_API int rddtv(double* value); /* value[0] and value[1]; value[1] kept on failure */
VARIX_API int rdSplineBlockSize(int32_t* value);
VARIX_API int rdSampleTimeExpansion(int* value);
VARIX_API int rdgfaux(int an, double* value);
VARIX_API int wrSplineBlockSize(int32_t* value);
VARIX_API int wrSampleTimeExpansion(int* value);
VARIX_API int wrgfaux(int an, double* value);

/* No card traffic and no lock: the selected card number, the selected
 * card's timer as qv_ReadTimer gives it, and the host address of card
 * CardNr's shared RAM window (null without a card object). */
VARIX_API int SelectedCard(void);
VARIX_API int rdUsTimer24b(void);
VARIX_API char* qv_GetAppPointerSCS0(int CardNr);

/* Controller registers and limits. Writers post and return; readers wait
 * for the card and read whatever it answered. Axis numbers are sent as
 * given. */

/* Card-wide registers. */
VARIX_API void wrModeReg(int32_t* value);
VARIX_API void rdModeReg(int32_t* value);
VARIX_API void wrnfrax(int32_t* value);
VARIX_API void rdnfrax(int32_t* value);
VARIX_API void wrErrorReg(int32_t* value);
VARIX_API void rdErrorReg(int32_t* value);

/* Per-axis words: gear mode (GEARMODES), special function, controller
 * flags, and the value of RDMCIS. */
VARIX_API void wrGCR(int32_t an, int32_t* value);
VARIX_API void rdGCR(int32_t an, int32_t* value);
VARIX_API void wrSpecFunc(int32_t an, int32_t* value);
VARIX_API void rdSpecFunc(int32_t an, int32_t* value);
VARIX_API void wrControllerFlags(int32_t an, int32_t* value);
VARIX_API void rdControllerFlags(int32_t an, int32_t* value);
VARIX_API void rdMCiS(int32_t an, int32_t* value);

/* Per-axis limits and the position error (rdPE is another name of
 * rdPosErr). */
VARIX_API void wrMDVel(int32_t an, double* value);
VARIX_API void rdMDVel(int32_t an, double* value);
VARIX_API void wrMaxVel(int32_t an, double* value);
VARIX_API void rdMaxVel(int32_t an, double* value);
VARIX_API void wrMaxAcc(int32_t an, double* value);
VARIX_API void rdMaxAcc(int32_t an, double* value);
VARIX_API void wrEffRadius(int32_t an, double* value);
VARIX_API void rdEffRadius(int32_t an, double* value);
VARIX_API void rdPosErr(int32_t an, double* value);
VARIX_API void rdPE(int32_t an, double* value);

/* Plain readers in mode Z, results as above. rdPldVersion stores 0 when the
 * card did not answer; rdOsVersion and rdNumDigIO keep the caller's value.
 * rdNumDigIO's word holds the number of digital inputs in its low 16 bits
 * and of outputs in its high 16 bits. */
VARIX_API int rdPldVersion(int* value);
VARIX_API int rdOsVersion(int* value);
VARIX_API int rdNumDigIO(unsigned int* value);

VARIX_END_DECLS

#endif

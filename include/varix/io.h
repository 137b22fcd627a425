/* Digital inputs and outputs of an axis's I/O module, the card's LED and
 * IRQPC words, the 1000 shared integers and doubles of the mailbox, and raw
 * blocks whose layout only the card interprets. */
#ifndef VARIX_IO_H
#define VARIX_IO_H

#include "varix/axis.h"
#include "varix/mailbox.h"
#include "varix/types.h"

/* Raw blocks. A block sent with wrBlk starts with an unsigned 16-bit
 * length, the number of bytes of the whole block including that word; a
 * block for a card function carries its SUBOPCODE in the second 16-bit
 * word. The card's answer to rdBlk is at most RDBLK_MAX_BYTES long, and the
 * caller's buffer must hold that many bytes. */
#define WRBLK_MAX_BYTES 65535
#define RDBLK_MAX_BYTES 10236

VARIX_BEGIN_DECLS

/* Every command acts on the selected card. A command that cannot use the
 * card's mailbox (no card started, no mailbox, or the card's mutex not
 * obtained within 5000 ms), or that is given a null record or buffer, does
 * nothing: those with a result return -4. */

/* Inputs, outputs and status words of axis tsrp->an (or an). */
VARIX_API void rifs(TSRP* tsrp);   /* sends ifs */
VARIX_API void rdigi(TSRP* tsrp);  /* sends digi */
VARIX_API void wrdigo(TSRP* tsrp); /* sends digo */
VARIX_API void wrdigob(int32_t an, int32_t bitnr, int32_t value);
VARIX_API int32_t rddigib(int32_t an, int32_t bitnr);
/* The wait's result; ifs becomes 0 when it is not 0. */
VARIX_API int rdifs(TSRP* tsrp);
/* The bit, or 0 when the wait failed. */
VARIX_API int32_t rdifsb(int32_t an, int32_t bitnr);
VARIX_API void rdepc(TSRP* tsrp);
VARIX_API void rddigo(TSRP* tsrp);
VARIX_API int32_t rddigob(int32_t an, int32_t bitnr);

/* Fast reads of the axis's inputs (asmi) and outputs (asmo) straight from
 * its block in card RAM. Without a block (no mailbox, or an axis outside 0
 * to 17) the word becomes 0; without the card's mutex it is left alone. */
VARIX_API void rddigi(TSRP* tsrp);
VARIX_API void rddigof(TSRP* tsrp);

/* The LED words and the IRQPC word. */
VARIX_API void wrledrd(int32_t value);
VARIX_API void wrledyl(int32_t value);
VARIX_API void wrledgn(int32_t value);
VARIX_API int32_t rdledrd(void);
VARIX_API int32_t rdledyl(void);
VARIX_API int32_t rdledgn(void);
VARIX_API int32_t rdirqpc(void);

/* The shared integers and doubles, entry ndx of 0 to 999, read and written
 * straight in card RAM. rdci and rdcd take ndx 100 and 1000 as the number
 * of entries to copy from entry 0 on. A card without its shared values
 * leaves the caller's record as it was; wrci and wrcd then send the entry
 * over the link. An index outside 0 to 999 (other than the two block sizes
 * of the reads) does nothing. */
VARIX_API void rdci(int32_t ndx, CIBUF* cibuf);
VARIX_API void rdcd(int32_t ndx, CDBUF* cdbuf);
VARIX_API void wrci(int32_t ndx, CIBUF* cibuf);
VARIX_API void wrcd(int32_t ndx, CDBUF* cdbuf);
/* Entry ndx over the link, always. */
VARIX_API void wrci_(int32_t ndx, CIBUF* cibuf);
/* Entry 99 := 0 over the link. */
VARIX_API void ClearCI99(void);

/* Sends the block whose first 16-bit word gives its length. */
VARIX_API void wrBlk(char* buffer);
/* Reads the card's block into buffer and returns its byte count. A count
 * above RDBLK_MAX_BYTES is cut to that, a negative one reads nothing: the
 * result is always the number of bytes stored (or -4). */
VARIX_API int32_t rdBlk(char* buffer);

/* Aliases. */
VARIX_API void rasms(TSRP* tsrp);                          /* rifs */
VARIX_API void wrasmo(TSRP* tsrp);                         /* wrdigo */
VARIX_API void wrasmob(int32_t an, int32_t bitnr, int32_t value); /* wrdigob */
VARIX_API void rdasmi(TSRP* tsrp);                         /* rddigi */
VARIX_API int32_t rdasmib(int32_t an, int32_t bitnr);      /* rddigib */
VARIX_API void rdasms(TSRP* tsrp);                         /* rdifs, without its result */
VARIX_API int32_t rdasmsb(int32_t an, int32_t bitnr);      /* rdifsb */
VARIX_API void rdasmepc(TSRP* tsrp);                       /* rdepc */
VARIX_API void rdasmo(TSRP* tsrp);                         /* rddigo */
VARIX_API int32_t rdasmob(int32_t an, int32_t bitnr);      /* rddigob */

VARIX_END_DECLS

#endif

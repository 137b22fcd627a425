/* Controller start-up, card selection and close, the system-file transfer
 * and the no-op command. */
#ifndef VARIX_CONTROLLER_H
#define VARIX_CONTROLLER_H

#include "varix/axis.h"
#include "varix/types.h"

#define TOSI_REVISION_SIZE 40

/* The operating system's information record, read at start-up. */
typedef struct TOSI {
  char revision[TOSI_REVISION_SIZE]; /* NUL-terminated, e.g. "OS QUOR-110 V2.53" */
  int32_t Number_Axis;               /* axes the operating system runs */
  int32_t SysFile_Loaded;            /* non-zero: the card holds its system file */
} TOSI;

VARIX_ASSERT_SIZE(TOSI, 48);
VARIX_ASSERT_OFFSET(TOSI, Number_Axis, 40);
VARIX_ASSERT_OFFSET(TOSI, SysFile_Loaded, 44);

/* Board type that InitQuorSystem3 reports until the card is identified:
 * the sum of the four model codes. */
#define BT_NOT_IDENTIFIED 60

VARIX_BEGIN_DECLS

/* Start-up of the selected card: 0, or the first failure's code. The
 * TpuBaseAddress parameters have no effect. A null tosi, tsrp or tosinfos:
 * nothing is done, -4. A null BoardType or NrCards is not written; the
 * start-up runs as with one. */
VARIX_API int quorinit(TOSI* tosi);
VARIX_API int quorinit2(TOSI* tosi, int TpuBaseAddress);
VARIX_API int quorinit3(TOSI* tosi, int TpuBaseAddress, int* BoardType);

/* Full start-up: start-up, revision check, system file when the card has
 * none, and every axis's record into tsrp[0..17]. */
VARIX_API int InitQuorSystem(TSRP* tsrp);
VARIX_API int InitQuorSystem2(TSRP* tsrp, int TpuBaseAddress, char* SystemFileName);
VARIX_API int InitQuorSystem3(TSRP* tsrp, TOSI* tosinfos, int TpuBaseAddress,
                              char* SystemFileName, int* BoardType);
VARIX_API int InitQuorSystem4(TSRP* tsrp, TOSI* tosinfos, int TpuBaseAddress,
                              char* SystemFileName, int* BoardType, int* NrCards);

/* System-file transfer: txbf searches the current directory and PATH and
 * sends the file in one request; txbf2 opens the name as given and sends it
 * in chunks. Each returns the card's reply (0 when the card took the file),
 * a transfer code, or -1 (the card refused a request) or -4 (no result in
 * time, or the card's mutex not obtained). */
VARIX_API int txbf(char* filename);
VARIX_API int txbf2(char* filename);

/* Selects the card for all later commands: CardNr, or -1 (card 0 selected)
 * for a number outside 0 to the number of cards found - 1. */
VARIX_API int CardSelect(int CardNr);
/* Closes all cards and the kit driver. */
VARIX_API void QuorClose(void);
/* Sends the no-op command. */
VARIX_API void Dummy(void);

VARIX_END_DECLS

#endif

/* Erasing a card's flash. The flash functions write their account into the
 * caller's message buffer (see varix/boot.h: it may be null, and a buffer of
 * VARIX_MSGBUFFER_SIZE bytes always suffices); the flash driver's trace
 * lines of a whole process add up to at most 9255 characters. The caller
 * makes sure that the card's processor leaves the flash alone meanwhile,
 * and that one flash operation runs at a time in the process. */
#ifndef VARIX_FLASH_H
#define VARIX_FLASH_H

#include "varix/types.h"

/* Results of the flash erase functions besides 0 (erased). */
typedef enum VARIX_FLASH_RESULT {
  FLASH_NO_COMMAND = -1,   /* the part cannot erase the whole flash (Intel-style
                              parts), or knows no command set */
  FLASH_PROTECTED = -2,    /* the sector is protected or lies beyond the flash */
  FLASH_POLL_FAILED = -5,  /* the part reported a failure, never completed, or
                              its data differ afterwards */
  FLASH_NOT_FOUND = 200,   /* no flash part answers in the card's flash window */
  FLASH_NO_WINDOW = 202    /* no card object, a bridge without a flash window,
                              or a window that does not map */
} VARIX_FLASH_RESULT;

VARIX_BEGIN_DECLS

/* Erases the whole flash of card CardNr; protection is not consulted. */
VARIX_API int qv_FlashEraseDevice(int CardNr, char* pMsgBuffer);

/* Erases the sector of card CardNr's flash that holds the flash offset
 * sector * the part's device sector size (half a sector of the 32-bit flash
 * bus): on a part with 64 KB device sectors, sector 3 is the one that holds
 * offset 0x30000, the bus sector at 0x20000. */
VARIX_API int qv_FlashEraseSector(int CardNr, int sector, char* pMsgBuffer);

VARIX_END_DECLS

#endif

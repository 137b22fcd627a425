/* The scanner's buffer in host physical memory: the card writes recorded
 * data into a 16 MiB buffer whose physical address the host passes in an
 * option request, and SendReqScannerBuffer copies what it wrote into the
 * caller's buffer. The buffer is a scanner service's, published in the
 * mapping "Global\QvPhysMemInfo", or else the library's own. */
#ifndef VARIX_PHYSMEM_H
#define VARIX_PHYSMEM_H

#include "varix/types.h"

#define QVPHMSD_SIGNATURE 0xAA55u      /* high half of Kennung */
#define QVPHMSD_BUFFER_SIZE 0x1000000u /* 16 MiB */
#define QVPHMSD_COUNTED_VERSION 3      /* from this version on NumberUsers counts */

/* The block at the start of the scanner service's mapping, written by the
 * service. */
typedef struct QVPHMSD {
  uint32_t StructSize;         /* 56 */
  uint32_t Kennung;            /* QVPHMSD_SIGNATURE << 16 | version */
  uint32_t Size;               /* QVPHMSD_BUFFER_SIZE */
  uint32_t Padding;
  uint64_t VirtualAdrPhysMem;  /* the service's own address of the buffer */
  uint32_t PhysAdr;            /* physical address of the buffer; 0: none */
  uint32_t InitErrorInfo;
  uint32_t InitError;
  uint32_t NumberUsers;        /* processes registered as the buffer's user */
  uint32_t Placeholder[4];
} QVPHMSD;

VARIX_ASSERT_SIZE(QVPHMSD, 56);
VARIX_ASSERT_OFFSET(QVPHMSD, Kennung, 4);
VARIX_ASSERT_OFFSET(QVPHMSD, Size, 8);
VARIX_ASSERT_OFFSET(QVPHMSD, VirtualAdrPhysMem, 16);
VARIX_ASSERT_OFFSET(QVPHMSD, PhysAdr, 24);
VARIX_ASSERT_OFFSET(QVPHMSD, InitErrorInfo, 28);
VARIX_ASSERT_OFFSET(QVPHMSD, InitError, 32);
VARIX_ASSERT_OFFSET(QVPHMSD, NumberUsers, 36);
VARIX_ASSERT_OFFSET(QVPHMSD, Placeholder, 40);

VARIX_BEGIN_DECLS

/* Fills buffer (size bytes) with scanner data from the physical buffer:
 * the bytes copied (never more than size), the card's count when it is 0
 * or less, -2 when the option request failed, or, when no physical buffer
 * could be had, the allocation's code (negative, or 0 when the kit gave
 * no address). A null buffer: nothing is done, -4. */
VARIX_API int SendReqScannerBuffer(char* buffer, int size);

VARIX_END_DECLS

#endif

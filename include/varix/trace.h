/* The card's OS tracer and the handshake words: two blocks that the card's
 * operating system keeps in card RAM beside the mailbox and announces in
 * its pointer table (qvMXI_GetpOSTRACE, qvMXI_GetpHANDSHAKE). The exports
 * here work on them in place on the selected card, without the command
 * link and without the card's mutex. */
#ifndef VARIX_TRACE_H
#define VARIX_TRACE_H

#include "varix/types.h"

/* A card address: a 32-bit address in the card's own address space. */
typedef uint32_t PTRTYPE;

/* The tracer's status word; the member declared first is bit 0. */
typedef union otSTATUS {
  uint32_t w;
  struct {
    uint32_t DataOverrun : 1;      /* cleared by SetOfflineTrace */
    uint32_t OfflineTrace : 1;     /* set by SetOfflineTrace */
    uint32_t TraceStop : 1;        /* set by StopTrace */
    uint32_t StopOnMsg : 1;
    uint32_t PointerError : 1;
    uint32_t PointerRestarted : 1;
  } b;
} otSTATUS;

VARIX_ASSERT_SIZE(otSTATUS, 4);

/* The trace block. The ring of trace data runs from card address
 * ucBufStart to BufEnd; the byte at card address a lies oTraceBuffer +
 * (a - ucBufStart) bytes after the start of this block. New data run from
 * BufOut (moved by the host) up to BufIn (moved by the card), wrapping at
 * BufEnd. */
typedef struct OSTRACE {
  char Title[32];
  int32_t Version;
  otSTATUS Status;
  int32_t oTraceBuffer;    /* offset of the trace data from the block */
  int32_t TraceBufferSize; /* size of the trace data area */
  uint32_t ucBufStart;
  uint32_t BufEnd;
  PTRTYPE BufIn;
  PTRTYPE BufOut;
  uint32_t axst_1[18];
  uint32_t errorreg_1;
  uint32_t LastLine[4];
  uint32_t LastNcCmd[4];
} OSTRACE;

VARIX_ASSERT_SIZE(OSTRACE, 172);
VARIX_ASSERT_OFFSET(OSTRACE, Version, 32);
VARIX_ASSERT_OFFSET(OSTRACE, Status, 36);
VARIX_ASSERT_OFFSET(OSTRACE, oTraceBuffer, 40);
VARIX_ASSERT_OFFSET(OSTRACE, TraceBufferSize, 44);
VARIX_ASSERT_OFFSET(OSTRACE, ucBufStart, 48);
VARIX_ASSERT_OFFSET(OSTRACE, BufEnd, 52);
VARIX_ASSERT_OFFSET(OSTRACE, BufIn, 56);
VARIX_ASSERT_OFFSET(OSTRACE, BufOut, 60);
VARIX_ASSERT_OFFSET(OSTRACE, axst_1, 64);
VARIX_ASSERT_OFFSET(OSTRACE, errorreg_1, 136);
VARIX_ASSERT_OFFSET(OSTRACE, LastLine, 140);
VARIX_ASSERT_OFFSET(OSTRACE, LastNcCmd, 156);

/* The handshake words: the host writes OrvexRead, the card OrvexWrite. */
typedef struct HANDSHAKE {
  uint32_t OrvexRead;
  uint32_t OrvexWrite;
} HANDSHAKE;

VARIX_ASSERT_SIZE(HANDSHAKE, 8);
VARIX_ASSERT_OFFSET(HANDSHAKE, OrvexWrite, 4);

/* Results besides 0 and the bytes copied. */
#define TRACE_NO_BLOCK (-1)       /* the card declares no block */
#define TRACE_WRONG_SIZE (-2)     /* the declared size is not the layout's */
#define TRACE_OUTSIDE_RING (-3)   /* the card's pointers lead outside the ring */
#define TRACE_PARTIAL_UNIT (-4)   /* not a whole number of 4-byte units */

VARIX_BEGIN_DECLS

/* Switches the tracer to offline tracing and empties the ring. */
VARIX_API int SetOfflineTrace(void);
VARIX_API int StopTrace(void);
/* Copies one contiguous piece of new trace data, at most size bytes in
 * whole 4-byte units, into buffer and moves BufOut past it: the bytes
 * copied, or a TRACE_ code with nothing copied and nothing moved. A null
 * buffer gives -4. */
VARIX_API int rdOsTraceBuffer(char* buffer, int size);
/* Stores *data in OrvexRead; -4 for a null data. */
VARIX_API int wrVarixHandshake(unsigned int* data);

VARIX_END_DECLS

#endif

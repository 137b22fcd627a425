/* CNC tasks of the card's operating system: start, stop, continue and
 * single-step a task, read its status record, and read or write its task
 * buffer. */
#ifndef VARIX_CNC_H
#define VARIX_CNC_H

#include "varix/types.h"

/* A task's status record, as the card answers it. */
typedef struct CNCTS {
  int32_t ErrNum;    /* error number of the task */
  int32_t ErrLine;   /* line of the error */
  int32_t StackFree; /* free stack of the task */
  int32_t Running;   /* non-zero while the task runs */
  int32_t csrcline;  /* current source line */
} CNCTS;

VARIX_ASSERT_SIZE(CNCTS, 20);
VARIX_ASSERT_OFFSET(CNCTS, ErrLine, 4);
VARIX_ASSERT_OFFSET(CNCTS, StackFree, 8);
VARIX_ASSERT_OFFSET(CNCTS, Running, 12);
VARIX_ASSERT_OFFSET(CNCTS, csrcline, 16);

/* The caller's description of a task buffer; only its fields cross. */
typedef struct CBCNCT {
  int32_t TaskNr;
  int32_t size;  /* bytes at Buffer, 0 or more */
  char* Buffer;
} CBCNCT;

VARIX_ASSERT_OFFSET(CBCNCT, size, 4);
VARIX_ASSERT_OFFSET(CBCNCT, Buffer, 8);
VARIX_ASSERT_SIZE(CBCNCT, 8 + sizeof(char*));

/* Task buffers up to this many bytes travel in the command link; larger
 * ones through an area of the card's shared RAM window that the card
 * names. */
#define CBCNCT_LINK_MAX_BYTES 1000

VARIX_BEGIN_DECLS

/* Every command acts on the selected card; the task number is sent as it
 * stands. A command that cannot use the card's mailbox (no card started, no
 * mailbox, or the card's mutex not obtained within 5000 ms), or that is
 * given a null record, does nothing: those with a result return -4. */

VARIX_API void startcnct(int32_t TaskNr);
VARIX_API void stopcnct(int32_t TaskNr);
VARIX_API void contcnct(int32_t TaskNr);
VARIX_API void stepcnct(int32_t TaskNr);
/* Fills *cncts with the reply, also after a failed wait. */
VARIX_API void rdcncts(int32_t TaskNr, CNCTS* cncts);

/* Read or write task cbcnct->TaskNr's buffer. The result is 0, 4 when the
 * card has no shared RAM window or names no area that holds the buffer
 * inside it, -4 when nothing was sent (also for a negative size, or a null
 * Buffer with a size above 0), or the card's own non-zero status, which
 * wrcbcnct gives as 0 when it is 63. The caller's buffer (read) and the
 * card's area in the window (write) are touched only when the card answers
 * status 0. */
VARIX_API int rdcbcnct(CBCNCT* cbcnct);
VARIX_API int wrcbcnct(CBCNCT* cbcnct);

VARIX_END_DECLS

#endif

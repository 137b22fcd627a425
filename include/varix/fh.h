/* The header of the program file of a CNC task, as the card keeps it and
 * getcnctfh copies it: the bytes as they come, with no terminator added, so
 * a text that fills its field is not NUL-terminated. */
#ifndef VARIX_FH_H
#define VARIX_FH_H

#include "varix/types.h"

#define FH_FILE_NAME_SIZE 256
#define FH_REVISION_SIZE 40
#define FH_TIME_SIZE 32

typedef struct FileHeader {
  int32_t TaskNr;
  char SrcFileName[FH_FILE_NAME_SIZE];
  char CncFileName[FH_FILE_NAME_SIZE];
  char RevNr[FH_REVISION_SIZE];
  char Zeit[FH_TIME_SIZE]; /* the time stamp */
} FileHeader;

VARIX_ASSERT_SIZE(FileHeader, 588);
VARIX_ASSERT_OFFSET(FileHeader, SrcFileName, 4);
VARIX_ASSERT_OFFSET(FileHeader, CncFileName, 260);
VARIX_ASSERT_OFFSET(FileHeader, RevNr, 516);
VARIX_ASSERT_OFFSET(FileHeader, Zeit, 556);

#endif

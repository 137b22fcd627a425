/* The mailbox block in card RAM through which host and card meet, and the
 * axis list that commands send. The layout is shared with the card's
 * operating system: every offset binds. */
#ifndef VARIX_MAILBOX_H
#define VARIX_MAILBOX_H

#include "varix/types.h"

/* Console semaphore values. */
typedef enum TSEMUSAGE {
  TSEMU_FREE = 0,
  TSEMU_LH = 1, /* the card holds it */
  TSEMU_PA = 2  /* the host holds it */
} TSEMUSAGE;

#define MXI_CONSOLE_SIZE 10240
#define MXI_TX_BUFFER_SIZE 102400
#define MXI_RX_BUFFER_SIZE 10240
#define MXI_USER_VALUES 1000

typedef struct CIBUF {
  int32_t civals[MXI_USER_VALUES];
} CIBUF;

typedef struct CDBUF {
  double cdvals[MXI_USER_VALUES];
} CDBUF;

typedef struct MXIDEV {
  int32_t TermIOSema; /* TSEMUSAGE */
  int32_t LTxCntr;    /* bytes the card has put into LData */
  int32_t LRxCntr;    /* bytes the card has taken from PData */
  int32_t PTxCntr;    /* bytes the host has put into PData */
  int32_t PRxCntr;    /* bytes the host has taken from LData */
  char LData[MXI_CONSOLE_SIZE];
  char PData[MXI_CONSOLE_SIZE];
  union {
    int32_t ReservedFeatures[1000];
    struct {
      int32_t SizeOfMxiDev;
      int32_t RevisionMxiDev;
      int32_t CpuBusFrequency; /* timer ticks per second, 0 when not given */
    } K5OrvexApi;
  } Features;
  /* Offsets count from the start of the card's shared RAM window. */
  union {
    int32_t ReservedPointers[1000];
    struct {
      int32_t OffsetQuorStatus, StructSizeQuorStatus;
      int32_t OffsetGdC, StructSizeGdC; /* the size is the per-axis stride */
      int32_t OffsetSysGlobal, StructSizeSysGlobal;
      int32_t OffsetConfigHostNc, StructSizeConfigHostNc;
      int32_t OffsetOsTracer, StructSizeOsTracer;
      int32_t OffsetHandshake, StructSizeHandshake;
      int32_t OffsetPciBusHostConfig, StructSizePciBusHostConfig;
    } K5OrvexApi;
  } Pointers;
  struct {
    int32_t command;
    char buffer[MXI_TX_BUFFER_SIZE];
  } TxSection;
  struct {
    int32_t result;
    char buffer[MXI_RX_BUFFER_SIZE];
  } RxSection;
  int32_t align_to_next_double;
  CIBUF CmnUsrInts;
  CDBUF CmnUsrDbls;
} MXIDEV;

VARIX_ASSERT_SIZE(MXIDEV, 153152);
VARIX_ASSERT_OFFSET(MXIDEV, LTxCntr, 4);
VARIX_ASSERT_OFFSET(MXIDEV, LRxCntr, 8);
VARIX_ASSERT_OFFSET(MXIDEV, PTxCntr, 12);
VARIX_ASSERT_OFFSET(MXIDEV, PRxCntr, 16);
VARIX_ASSERT_OFFSET(MXIDEV, LData, 20);
VARIX_ASSERT_OFFSET(MXIDEV, PData, 10260);
VARIX_ASSERT_OFFSET(MXIDEV, Features, 20500);
VARIX_ASSERT_OFFSET(MXIDEV, Features.K5OrvexApi.CpuBusFrequency, 20508);
VARIX_ASSERT_OFFSET(MXIDEV, Pointers, 24500);
VARIX_ASSERT_OFFSET(MXIDEV, Pointers.K5OrvexApi.OffsetGdC, 24508);
VARIX_ASSERT_OFFSET(MXIDEV, Pointers.K5OrvexApi.OffsetSysGlobal, 24516);
VARIX_ASSERT_OFFSET(MXIDEV, Pointers.K5OrvexApi.OffsetOsTracer, 24532);
VARIX_ASSERT_OFFSET(MXIDEV, Pointers.K5OrvexApi.OffsetHandshake, 24540);
VARIX_ASSERT_OFFSET(MXIDEV, Pointers.K5OrvexApi.StructSizePciBusHostConfig, 24552);
VARIX_ASSERT_OFFSET(MXIDEV, TxSection.command, 28500);
VARIX_ASSERT_OFFSET(MXIDEV, TxSection.buffer, 28504);
VARIX_ASSERT_OFFSET(MXIDEV, RxSection.result, 130904);
VARIX_ASSERT_OFFSET(MXIDEV, RxSection.buffer, 130908);
VARIX_ASSERT_OFFSET(MXIDEV, align_to_next_double, 141148);
VARIX_ASSERT_OFFSET(MXIDEV, CmnUsrInts, 141152);
VARIX_ASSERT_OFFSET(MXIDEV, CmnUsrDbls, 145152);

/* The card's global record, found through the mailbox's pointer table. The
 * library only locates it; the card alone writes it. */
typedef struct SYSGLOBAL {
  int32_t My_Cpu_Nr;
  int32_t tsample;
  int32_t tacounter;
  int32_t cs;
  int32_t SyncSema;
  int32_t cmdndxr;
  int32_t cmdp1;
  int32_t cmdp2;
  int32_t encus[2];
  int32_t pus[8];
  int32_t tus[3];
  int32_t tu2s[3];
  int32_t gcncp;
  int32_t All_Ax_Bit;
  int32_t tu3s[3];
  int32_t LpSdiCh0Bits;
  int32_t LpSdiCh1Bits;
  int32_t EpmRevNrSdiCh0;
  int32_t EpmRevNrSdiCh1;
  struct {
    uint16_t NumDigInp;
    uint16_t NumDigOutp;
  } NumDigIO;
  struct {
    uint32_t FastSync : 1;
    uint32_t HighLevel : 1;
    uint32_t : 30;
  } OsOptions;
  int32_t VirtualAxis;
} SYSGLOBAL;

VARIX_ASSERT_SIZE(SYSGLOBAL, 144);
VARIX_ASSERT_OFFSET(SYSGLOBAL, encus, 32);
VARIX_ASSERT_OFFSET(SYSGLOBAL, pus, 40);
VARIX_ASSERT_OFFSET(SYSGLOBAL, gcncp, 96);
VARIX_ASSERT_OFFSET(SYSGLOBAL, tu3s, 104);
VARIX_ASSERT_OFFSET(SYSGLOBAL, EpmRevNrSdiCh1, 128);
VARIX_ASSERT_OFFSET(SYSGLOBAL, NumDigIO, 132);
VARIX_ASSERT_OFFSET(SYSGLOBAL, OsOptions, 136);
VARIX_ASSERT_OFFSET(SYSGLOBAL, VirtualAxis, 140);

/* Axis list: count and flag bits, then up to 18 axis numbers. */
#define AS_MAX_AXES 18
#define AS_COUNT_MASK 0xFFFFu
#define AS_FLAG_INDEX_WORD 0x80000000u /* one extra word follows the axes */
#define AS_FLAG_TWO_WORDS 0x20000000u  /* two extra words follow the axes */

typedef struct AS {
  int32_t unoa;
  int32_t san[AS_MAX_AXES];
} AS;

VARIX_ASSERT_SIZE(AS, 76);

#endif

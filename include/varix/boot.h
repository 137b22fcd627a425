/* Booting a card: the boot sequence that stops the card's operating system,
 * resets the card, loads an ELF image and starts it through the boot
 * monitor; the monitor console; and the image load on its own. */
#ifndef VARIX_BOOT_H
#define VARIX_BOOT_H

#include "varix/types.h"

/* Results of the boot sequence, of the image load and of the boot command
 * behind it. */
typedef enum VARIX_BOOT_RESULT {
  BOOT_OK = 0,                  /* loaded (flashed, verified) and, when booting, started */
  BOOT_NO_FILE_NAME = 10,       /* no file operand and $bootfile not set */
  BOOT_CANNOT_OPEN = 11,        /* the image file cannot be opened for reading */
  BOOT_NOT_ELF = 12,            /* the image is not an ELF file */
  BOOT_INVALID_IMAGE = 13,      /* not a usable 32-bit little-endian MIPS executable */
  BOOT_INVALID_PLATFORM = 14,   /* the image lacks the board's platform symbol, or
                                   the card's bridge cannot be booted */
  BOOT_ENTRY_OUT_OF_RANGE = 15, /* loaded, but the entry lies outside 0x80000000
                                   to 0xBFFFFFFF: not started */
  BOOT_VERIFY_ERRORS = 16,      /* verification found differences */
  BOOT_BAD_COMMAND_LINE = 100,  /* unknown option, -o, or more than one file */
  BOOT_NO_FLASH = 200,          /* flashing, and no flash answers in the flash window */
  BOOT_INVALID_FLASH_SIZE = 201,
  BOOT_NO_WINDOW = 202          /* the card cannot be loaded: no card, an unknown
                                   bridge, or a window that does not map */
} VARIX_BOOT_RESULT;

/* The boot and flash functions append their texts to the caller's message
 * buffer and never write more than this many bytes into it, the final NUL
 * included; text beyond is cut. A buffer of this size always suffices. */
#define VARIX_MSGBUFFER_SIZE 32768

/* qvMXI_MonitorReadData copies at most this many bytes (not terminated). */
#define VARIX_MONITOR_READ_SIZE 10239

VARIX_BEGIN_DECLS

/* Boots the selected card from BootFileName (qvMXI_BootFile without a
 * message buffer). TpuBaseAddress has no effect. */
VARIX_API int BootFile(char* BootFileName, int TpuBaseAddress);

/* Stops the card's operating system, resets the card into its boot monitor,
 * loads BootFileName into card RAM (null or empty: the file that the
 * environment variable bootfile names) and types the monitor's start command
 * with the image's entry address, then waits up to 100 probes of 0.1 s for
 * the operating system to answer three times. 0 once the start command is
 * written, whether or not the system answered; otherwise a VARIX_BOOT_RESULT,
 * or -4 when the card has no object or mailbox or its mutex was not obtained
 * (nothing is done then). MsgBuffer may be null. */
VARIX_API int qvMXI_BootFile(int CardNr, char* BootFileName, char* MsgBuffer);

/* Entry address of the last image load of the process, on any card, or 0
 * when it failed or lay outside 0x80000000 to 0xBFFFFFFF. */
VARIX_API int32_t qvMXI_GetElfEp(int CardNr);

/* Appends BytesToWrite bytes to the card's console input under the console
 * semaphore and rings the console doorbell. Text that does not fit is
 * dropped whole. Takes no card mutex: the caller holds it. */
VARIX_API void qvMXI_MonitorWriteData(int CardNr, const char* buffer, const int BytesToWrite);

/* Copies the card's new console output into buffer, which must hold
 * VARIX_MONITOR_READ_SIZE bytes, and returns the number of bytes copied. */
VARIX_API int qvMXI_MonitorReadData(int CardNr, char* buffer);

/* Loads, flashes or verifies the image that the command line names
 * (pArgv[0] a program name, then options "sbeatifnyvwco:" and one file, as
 * PCIBOOT -vn os.elf) on card CardNr. Returns a VARIX_BOOT_RESULT. Takes no
 * card mutex. pMsgBuffer may be null. */
VARIX_API int qv_ElfFileLoad(int CardNr, int Argc, char** pArgv, char* pMsgBuffer);

VARIX_END_DECLS

#endif

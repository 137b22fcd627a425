/* Field-bus options, cam tables and the scanner ring. The card's operating
 * system exposes every value of its option modules (CANopen, InterBus, the
 * resource option, the scanner, the electronic cam tables) through one
 * descriptor: bus, device, index and sub-index. The option commands read or
 * write one value through a descriptor; the cam-table downloads and the
 * scanner-ring reader are sequences of them with copies to or from the
 * card's shared RAM window in between. All act on the selected card. */
#ifndef VARIX_OPTIONS_H
#define VARIX_OPTIONS_H

#include "varix/types.h"

/* One option value as the card addresses it; sent whole as the first 28
 * bytes of an option command's request.
 *
 *   Handle      the card's handle of the object: 0 in a fresh descriptor;
 *               every option command stores the handle the card answers
 *   AccessType  0 none, 1 input (may only be read), 2 output (may only be
 *               written), 3 input and output
 *   DataType    0 none, 1 byte, 2 word, 3 double word, 4 real, 5 single,
 *               6 block, 7 boolean
 *   BusNumber   400 CANopen, 500 InterBus, 1000 resources, 1100 scanner,
 *               1200 cam tables, 1300 TC
 *   DeviceNumber, Index, SubIndex: the device on that bus and the object */
typedef struct OptionDescriptorObject {
  uint32_t Handle;
  uint32_t AccessType;
  uint32_t DataType;
  uint32_t BusNumber;
  uint32_t DeviceNumber;
  uint32_t Index;
  uint32_t SubIndex;
} OptionDescriptorObject;

VARIX_ASSERT_SIZE(OptionDescriptorObject, 28);
VARIX_ASSERT_OFFSET(OptionDescriptorObject, AccessType, 4);
VARIX_ASSERT_OFFSET(OptionDescriptorObject, DataType, 8);
VARIX_ASSERT_OFFSET(OptionDescriptorObject, BusNumber, 12);
VARIX_ASSERT_OFFSET(OptionDescriptorObject, DeviceNumber, 16);
VARIX_ASSERT_OFFSET(OptionDescriptorObject, Index, 20);
VARIX_ASSERT_OFFSET(OptionDescriptorObject, SubIndex, 24);

/* Results of the option commands: the card's last answer word, 4 for
 * success, or one of the library's own codes. A command that could not use
 * the card's mailbox (its mutex not obtained, no card) returns -4. */
#define OPTION_SUCCESS 4
#define OPTION_WRONG_DIRECTION 16  /* the access type forbids it: nothing sent */
#define OPTION_WRITE_TIMED_OUT 256 /* wrOptionInt got no answer in time */

/* Results of wrElCamTable32 and wrElCamTable64: the first failing step. */
typedef enum ELCAMRESULT {
  ELCAM_WRITTEN = 0,
  ELCAM_BAD_STATUS = 1,      /* status unreadable or not ready for this entry size */
  ELCAM_TOO_SMALL = 2,       /* buffer size unreadable, or below the table */
  ELCAM_NO_WINDOW = 3,       /* the card's shared RAM window is not mapped */
  ELCAM_NO_ADDRESS = 4,      /* table address unreadable or 0 */
  ELCAM_OUTSIDE_WINDOW = 5,  /* the card's table buffer lies outside the usable window */
  ELCAM_NOT_TAKEN = 6,       /* the card did not take the entry count */
  ELCAM_BAD_SIZE = 7         /* size is not a whole number of entries */
} ELCAMRESULT;

/* Results of rdScannerBuffer besides the bytes delivered (0 and more). */
#define SCANNER_BAD_POINTER (-1) /* a pointer or count of the card leads outside the window */
#define SCANNER_NO_POINTER (-2)  /* the card has no out pointer */

VARIX_BEGIN_DECLS

/* InterBus: the presence word; the active configuration and the diagnosis
 * into buffer, which must hold the count the card reports (at most 10236
 * bytes). Those two return the count, or -1 with nothing copied when the
 * card's count exceeds what its reply can hold. A null buffer: -4. */
VARIX_API int chkIbsOption(void);
VARIX_API int rdIbsActCfg(char* buffer);
VARIX_API int rdIbsActDiag(char* buffer);

/* One value through a descriptor. A null descriptor or value: nothing is
 * sent, -4. */
VARIX_API int wrOptionInt(OptionDescriptorObject* odesc, int* val);
VARIX_API int rdOptionInt(OptionDescriptorObject* odesc, int* val);
VARIX_API int wrOptionDbl(OptionDescriptorObject* odesc, double* val);
VARIX_API int rdOptionDbl(OptionDescriptorObject* odesc, double* val);
VARIX_API int freeOptionHandle(OptionDescriptorObject* odesc);

/* Downloads size bytes of cam table ElCamTableNr (entries of 8 or 16
 * bytes) into the card's table buffer: an ELCAMRESULT; -4 for a null
 * buffer. */
VARIX_API int wrElCamTable32(char* buffer, int size, int ElCamTableNr);
VARIX_API int wrElCamTable64(char* buffer, int size, int ElCamTableNr);

/* Scanner values: the ring's size, the scanner's status, the ring's free
 * bytes. */
VARIX_API int rdScannerBufferSize(void);
VARIX_API int rdScannerStatus(void);
VARIX_API int rdScannerLsm(void);
/* Takes up to size recorded bytes out of the scanner ring into buffer and
 * hands their space back to the card: the bytes delivered, or a SCANNER_
 * code; -4 for a null buffer. */
VARIX_API int rdScannerBuffer(char* buffer, int size);

VARIX_END_DECLS

#endif

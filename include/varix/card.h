/* Card access and command link: the registry, the card and link functions,
 * the interrupt functions and the physical-memory functions. */
#ifndef VARIX_CARD_H
#define VARIX_CARD_H

#include "varix/axis.h"
#include "varix/mailbox.h"
#include "varix/pci.h"
#include "varix/types.h"

/* An application's interrupt routine; the library passes 0. */
typedef void (*InterruptRoutine)(int);

VARIX_BEGIN_DECLS

/* Number of cards that the last search found. */
VARIX_API extern int PciCardsFound;

/* Registry and library entry. */
VARIX_API int qv_OpenMiniPortDriver(void);
/* ListDeviceId holds Items PCI ids to look for, and NrCards receives the count found; 0 means
   success. */
VARIX_API int qv_FindPciCards(int* ListDeviceId, int Items, int* NrCards);
/* Comes after the search and before qvMXI_Open; the benchmark goes on to the link only when both
   return 0. */
VARIX_API int qv_SelectPciCard(int CardNr);
VARIX_API void qv_CloseMiniPortDriver(int CardNr);
VARIX_API int qvMXI_Open(int CardNr);
VARIX_API int qv_GetHwBoardType(int CardNr);
VARIX_API unsigned rdDriverVersion(void);
/* Has the shape of a Windows DLL entry point, written with void* and uint32_t so that its
   declaration needs no Windows header. */
VARIX_API int DllEntryPoint(void* hinst, uint32_t reason, void* lpReserved);
VARIX_API int WEP(int bSystemExit);

/* Card functions. */
VARIX_API void qv_GetBusDataSelectedCard(int CardNr, void* pPciBusData);
/* Takes no buffer size, so the caller must leave room enough; the demo passes 4096 bytes. */
VARIX_API void qv_GetBusDataSelectedCardText(int CardNr, char* pAppBuffer);
VARIX_API int qv_MapPhysMem(int CardNr, int DevNdx, void** pApp);
VARIX_API int qv_ReadTimer(int CardNr);
VARIX_API void qv_Delay(int CardNr, double TimeoutSeconds);
VARIX_API void qv_LocalCpuWarmReset(int CardNr);
VARIX_API void qv_LocalCpuSoftReset(int CardNr);
VARIX_API void qv_LocalCpuSoftReset2(int CardNr, int param);
VARIX_API void qv_FlexReset(int CardNr);
VARIX_API PCIBRIDGETYPE qv_GetPciBridgeType(int CardNr);
VARIX_API int qv_GetRegBank16m(int CardNr);
VARIX_API unsigned qv_GetDevSizeRAM(int CardNr);
VARIX_API int qv_GetOffsetDpramMask(int CardNr);
VARIX_API char* GetAppPointerSCS0(int CardNr);

/* Mailbox and the records it locates. */
VARIX_API void qvMXI_GetpMxiDev(int CardNr, MXIDEV** pMxiDev);
/* Ask again for each axis instead of stepping the pointer: *pGdC + 1 moves by sizeof(GDC), 28816
   bytes, while the axes lie the card's own stride apart. */
VARIX_API void qvMXI_GetpGDC(int CardNr, int an, GDC** pGdC);
VARIX_API void qvMXI_GetpCI(int CardNr, int** pCI);
VARIX_API void qvMXI_GetpCD(int CardNr, double** pCD);
VARIX_API void qvMXI_GetpSysGlobal(int CardNr, SYSGLOBAL** pSysGlobal);
VARIX_API unsigned qvMXI_GetpOSTRACE(void** pOSTRACE);
VARIX_API unsigned qvMXI_GetpHANDSHAKE(void** pHANDSHAKE);

/* Command link. */
VARIX_API void qvMXI_RstMxiPtrs(int CardNr);
VARIX_API int qvMXI_TxWaitCommand(int CardNr);
VARIX_API int qvMXI_RxWaitResult(int CardNr, int command);
/* Posts the opcode and returns nothing; the next qvMXI_RstMxiPtrs waits until the card has taken
   it, so the pointers are not reset under a pending command. */
VARIX_API void qvMXI_OpCodeToLink(int CardNr, unsigned OpCode);
VARIX_API int qvMXI_OpCodeToLinkC(int CardNr, unsigned OpCode);
/* Waits for the command's result; 0 is success. The benchmark resets the pointers with
   qvMXI_RstMxiPtrs first. */
VARIX_API int qvMXI_OpCodeToLinkW(int CardNr, unsigned OpCode);
VARIX_API int qvMXI_OpCodeToLinkZ(int CardNr, unsigned OpCode);
VARIX_API void qvMXI_OpCodeToLinkMTX(int CardNr, unsigned OpCode);
VARIX_API void qvMXI_ByteToLink(int CardNr, char* value);
VARIX_API void qvMXI_LongToLink(int CardNr, int32_t* value);
VARIX_API void qvMXI_DoubleToLink(int CardNr, double* value);
VARIX_API void qvMXI_WriteLink(int CardNr, char* Buffer, unsigned Count, unsigned BytesToAlign);
VARIX_API int qvMXI_ByteFromLink(int CardNr, char* value);
VARIX_API int qvMXI_ByteFromLinkVoid(int CardNr);
VARIX_API int qvMXI_LongFromLink(int CardNr, int32_t* value);
VARIX_API int qvMXI_DoubleFromLink(int CardNr, double* value);
VARIX_API void qvMXI_ReadLink(int CardNr, char* Buffer, unsigned Count, unsigned BytesToAlign);
VARIX_API void qvMXI_SendAchsTab(int CardNr, AS* as);
VARIX_API void qv_ClearFatalAccessErrors(int CardNr);
/* Returns 1, not 0, when the card's operating system answers, so callers compare with 1. The
   timeout is in seconds; the benchmark allows 0.1. */
VARIX_API int qvMXI_CheckOrvexRunning(int CardNr, const double TimeoutSeconds);

/* Interrupts of the selected card. */
VARIX_API int VARIX_SetBoardIntRoutine(InterruptRoutine func);
VARIX_API int VARIX_ResetBoardIntRoutine(void);
VARIX_API int VARIX_SetIntMask(int i_IRQMaskBits);
VARIX_API int VARIX_SimulateInterrupt(void);

/* Physical memory. */
VARIX_API unsigned QV_allocPhysMem(void** VirtualAdr, void** SysAdr, unsigned* PhysAdr,
                                   unsigned size, unsigned Flags);
VARIX_API unsigned allocPhysMem(void** VirtualAdr, unsigned* PhysAdr, unsigned size);
/* Frees by virtual address, so the caller must keep the one that the allocation stored. */
VARIX_API unsigned freePhysMem(void* VirtualAdr);
VARIX_API int QV_readmem(char* dest, void* source, unsigned size, unsigned offset);

/* Error reports. */
VARIX_API void MsgToScreen(int32_t Enable);
VARIX_API void InitQuorErrorReport(int error);
/* The demo sends start-up codes 20 to 24 here, with the system file's name, and other failures to
   InitQuorErrorReport. */
VARIX_API void txbfErrorReport(char* filename, int error);
VARIX_API void BootErrorReport(char* filename, int error);

VARIX_END_DECLS

#endif

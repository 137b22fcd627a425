/* PCI identification of the cards, the configuration header image and the
 * bus data record handed to applications. */
#ifndef VARIX_PCI_H
#define VARIX_PCI_H

#include "varix/types.h"

/* Bridge identification: device id in the high half, vendor id in the low. */
#define VARIX_PCI_ID_GT64115 0x461111abu
#define VARIX_PCI_ID_TX49 0x0180102fu
#define VARIX_PCI_SUBVENDOR 0x5156u

typedef enum PCIBRIDGETYPE {
  UnknownBridge = 0,
  GT64115Bridge = 1,
  TX49Bridge = 2
} PCIBRIDGETYPE;

/* Board type codes. */
enum {
  BT_UNKNOWNBOARD = 0,
  BT_QUOR110 = 4,
  BT_QUOR160 = 8,
  BT_QUOR140 = 16,
  BT_QUOR120 = 32
};

/* The kit's image of a PCI type-0 configuration header. */
typedef struct KSPciBusData {
  uint16_t vendorID;
  uint16_t deviceID;
  uint16_t command;
  uint16_t status;
  uint8_t revisionID;
  uint8_t progIf;
  uint8_t subClass;
  uint8_t baseClass;
  uint8_t cacheLineSize;
  uint8_t latencyTimer;
  uint8_t headerType;
  uint8_t BIST;
  uint32_t pBaseAddresses[6];
  uint32_t CIS;
  uint16_t subVendorID;
  uint16_t subSystemID;
  uint32_t baseROMAddress;
  uint32_t capabilityList;
  uint32_t reserved;
  uint8_t interruptLine;
  uint8_t interruptPin;
  uint8_t minimumGrant;
  uint8_t maximumLatency;
  uint8_t pDeviceSpecific[192];
} KSPciBusData;

VARIX_ASSERT_SIZE(KSPciBusData, 256);
VARIX_ASSERT_OFFSET(KSPciBusData, command, 4);
VARIX_ASSERT_OFFSET(KSPciBusData, revisionID, 8);
VARIX_ASSERT_OFFSET(KSPciBusData, headerType, 14);
VARIX_ASSERT_OFFSET(KSPciBusData, pBaseAddresses, 16);
VARIX_ASSERT_OFFSET(KSPciBusData, CIS, 40);
VARIX_ASSERT_OFFSET(KSPciBusData, subVendorID, 44);
VARIX_ASSERT_OFFSET(KSPciBusData, subSystemID, 46);
VARIX_ASSERT_OFFSET(KSPciBusData, baseROMAddress, 48);
VARIX_ASSERT_OFFSET(KSPciBusData, capabilityList, 52);
VARIX_ASSERT_OFFSET(KSPciBusData, reserved, 56);
VARIX_ASSERT_OFFSET(KSPciBusData, interruptLine, 60);
VARIX_ASSERT_OFFSET(KSPciBusData, maximumLatency, 63);
VARIX_ASSERT_OFFSET(KSPciBusData, pDeviceSpecific, 64);

/* Bus data of one card: its configuration header and where it sits. */
typedef struct PCIBUSDATA {
  KSPciBusData ksPciBusData;
  int32_t bus;
  int32_t device; /* the slot number */
  int32_t function;
  int32_t irq; /* copy of interruptLine */
} PCIBUSDATA;

VARIX_ASSERT_SIZE(PCIBUSDATA, 272);
VARIX_ASSERT_OFFSET(PCIBUSDATA, bus, 256);
VARIX_ASSERT_OFFSET(PCIBUSDATA, device, 260);
VARIX_ASSERT_OFFSET(PCIBUSDATA, function, 264);
VARIX_ASSERT_OFFSET(PCIBUSDATA, irq, 268);

#endif

// Opening the flash behind a window, and erasing it: by window for the
// driver's users, by card for applications.
#include <cstdint>

#include "card/quorio.h"
#include "firmware/message_buffer.h"
#include "firmware/from/flashrom.h"
#include "varix/flash.h"

int GetFlashCookie(void* FlashBaseAddress, flashinfo* info) {
  FlashCookie = _sbd_fromopen(reinterpret_cast<uintptr_t>(FlashBaseAddress));
  if (FlashCookie != nullptr && info != nullptr) FlashCookie->dev->devinfo(FlashCookie, 0, info);
  return FlashCookie != nullptr ? 1 : 0;
}

int FlashEraseDevice(void* FlashBaseAddress, char* pMsgBuffer) {
  const auto lock = HoldBootAndFlash();
  MsgBuffer = pMsgBuffer;
  FlashCookie = _sbd_fromopen(reinterpret_cast<uintptr_t>(FlashBaseAddress));
  if (FlashCookie == nullptr) return FLASH_NOT_FOUND;
  flashinfo info;
  FlashCookie->dev->devinfo(FlashCookie, 0, &info);
  return FlashCookie->dev->deverasedevice(FlashCookie);
}

int FlashEraseSector(void* FlashBaseAddress, int sector, char* pMsgBuffer) {
  const auto lock = HoldBootAndFlash();
  MsgBuffer = pMsgBuffer;
  FlashCookie = _sbd_fromopen(reinterpret_cast<uintptr_t>(FlashBaseAddress));
  if (FlashCookie == nullptr) return FLASH_NOT_FOUND;
  // A sector number whose offset does not fit the flash's 32 bits (a
  // negative one included) must not wrap round to a sector that exists.
  const uint64_t offset =
      uint64_t{static_cast<uint32_t>(sector)} * reinterpret_cast<fromcookie_t>(FlashCookie)->secsize;
  const unsigned erased = offset <= UINT32_MAX ? static_cast<unsigned>(offset) : UINT32_MAX;
  return FlashCookie->dev->deverasesector(FlashCookie, erased);
}

namespace {

// The card's flash window: TX49 cards reach their flash through the RAM
// window. Null when there is none.
void* FlashWindow(int CardNr) {
  PciCard* card = CardObject(CardNr);
  if (card == nullptr) return nullptr;
  void* window = nullptr;
  switch (card->GetPciBridgeType()) {
    case TX49Bridge: card->MapPhysMem(TX49Ndx16M, &window); break;
    case GT64115Bridge: card->MapPhysMem(GT64115NdxFLASH, &window); break;
    default: break;
  }
  return window;
}

}  // namespace

// The erase's result is returned, so that a failed erase does not read as
// done: 0, a driver code or 200 (no flash found); 202 without a window.
int qv_FlashEraseDevice(int CardNr, char* pMsgBuffer) {
  void* window = FlashWindow(CardNr);
  return window != nullptr ? FlashEraseDevice(window, pMsgBuffer) : FLASH_NO_WINDOW;
}

int qv_FlashEraseSector(int CardNr, int sector, char* pMsgBuffer) {
  void* window = FlashWindow(CardNr);
  return window != nullptr ? FlashEraseSector(window, sector, pMsgBuffer) : FLASH_NO_WINDOW;
}

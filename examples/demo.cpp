// Searches the PCI bus for controller cards and describes each card found.
#include <cstdio>

#include "varix/varix.h"

namespace {

const char* BridgeName(PCIBRIDGETYPE bridge) {
  switch (bridge) {
    case GT64115Bridge: return "GT-64115";
    case TX49Bridge: return "TX49";
    default: return "unknown";
  }
}

}  // namespace

int main() {
  int ids[] = {static_cast<int>(VARIX_PCI_ID_GT64115), static_cast<int>(VARIX_PCI_ID_TX49)};
  int found = 0;
  const int result = qv_FindPciCards(ids, 2, &found);
  if (result != 0) {
    std::printf("No controller card found (code %d).\n", result);
    qv_CloseMiniPortDriver(-1);
    return 1;
  }
  std::printf("%d controller card(s) found.\n", found);
  static char text[4096];
  for (int card = 0; card < 8; ++card) {
    const PCIBRIDGETYPE bridge = qv_GetPciBridgeType(card);
    if (bridge == UnknownBridge) continue;
    PCIBUSDATA data;
    qv_GetBusDataSelectedCard(card, &data);
    qv_GetBusDataSelectedCardText(card, text);
    std::printf("\nCard %d: bus %d slot %d, bridge %s, board type %d\n%s", card, data.bus,
                data.device, BridgeName(bridge), qv_GetHwBoardType(card), text);
  }
  qv_CloseMiniPortDriver(-1);
  return 0;
}

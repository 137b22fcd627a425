// Searches the PCI bus for controller cards and describes each card found,
// then starts the controller of the selected card and shows what its
// operating system reports of each axis.
//
//   varix-demo [SYSTEM_FILE]     default: system.dat beside the demo
#include "example.h"

#include <algorithm>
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

// Closes the driver on both paths, so StartController begins its own start-up after the search has
// let go of it.
int SearchCards() {
  // The 2 passed to qv_FindPciCards must equal the number of entries here.
  int ids[] = {static_cast<int>(VARIX_PCI_ID_GT64115), static_cast<int>(VARIX_PCI_ID_TX49)};
  int found = 0;
  const int result = qv_FindPciCards(ids, 2, &found);
  if (result != 0) {
    std::printf("No controller card found (code %d).\n", result);
    qv_CloseMiniPortDriver(-1);
    return result;
  }
  std::printf("%d controller card(s) found.\n", found);
  static char text[4096];
  // Tries card numbers 0 to 7 instead of stopping at the count found, and lets the bridge type
  // tell which numbers hold a card.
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

void PrintAxes(const TSRP* axes, int count) {
  std::printf("\n%4s %10s %10s %10s %10s %12s %12s %12s %10s\n", "axis", "jac", "jvl", "hac",
              "hvl", "rp", "dp", "tp", "status");
  for (int i = 0; i < count; ++i) {
    const TSRP& t = axes[i];
    // %x needs an unsigned value, so the signed status word is cast; -1 prints as 0xffffffff.
    std::printf("%4d %10.3f %10.3f %10.3f %10.3f %12.4f %12.4f %12.4f 0x%08x\n", t.an,
                double{t.jac}, double{t.jvl}, double{t.hac}, double{t.hvl}, double{t.rp},
                double{t.dp}, double{t.tp}, static_cast<unsigned>(t.axst.status_word));
  }
}

int StartController(char* system_file) {
  TSRP axes[VARIX_MAX_AXES];
  TOSI tosi;
  int board = 0;
  int cards = 0;
  const int result = InitQuorSystem4(axes, &tosi, 768, system_file, &board, &cards);
  if (result != 0) {
    report_startup_failure("varix-demo", system_file, result);
    QuorClose();
    return result;
  }
  std::printf("\nController started: %s, board type %d, %d axes.\n", tosi.revision, board,
              tosi.Number_Axis);
  PrintAxes(axes, std::clamp(tosi.Number_Axis, 0, VARIX_MAX_AXES));
  QuorClose();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  char system_file[PATH_MAX];
  if (example_file(argc, argv, "system.dat", system_file) == nullptr) return 2;
  if (SearchCards() != 0) return 1;
  return StartController(system_file) == 0 ? 0 : 1;
}

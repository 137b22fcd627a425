#include "sim_card.h"

#include <stdexcept>

#include "card/quorio.h"

namespace varix::test {

SimCard::SimCard(const std::string& machine, int card) : env_("VARIX_SIM", machine), number_(card) {
  int ids[] = {static_cast<int>(VARIX_PCI_ID_GT64115), static_cast<int>(VARIX_PCI_ID_TX49)};
  int found = 0;
  if (qv_FindPciCards(ids, 2, &found) != 0 || found <= card)
    throw std::runtime_error("the simulated machine has no card " + std::to_string(card));
  if (qv_SelectPciCard(card) != 0)
    throw std::runtime_error("card " + std::to_string(card) + " could not be mapped");
  card_ = CardObject(card);
  open_result_ = qvMXI_Open(card);
}

SimCard::~SimCard() { qv_CloseMiniPortDriver(-1); }

}  // namespace varix::test

/*
 * Opens one simulated card for a test; a failed search or selection throws, while a failed open is
 * only kept in open_result_ for the test to inspect.
 */
#include "sim_card.h"

#include <stdexcept>

#include "card/quorio.h"
#include "controller/quorsrvr.h"

namespace varix::test {

SimCard::SimCard(const std::string& machine, int card) : env_("VARIX_SIM", machine), number_(card) {
  int found = 0;
  if (varix::controller::FindControllerCards(&found) != 0 || found <= card)
    throw std::runtime_error("the simulated machine has no card " + std::to_string(card));
  if (qv_SelectPciCard(card) != 0)
    throw std::runtime_error("card " + std::to_string(card) + " could not be mapped");
  card_ = CardObject(card);
  open_result_ = qvMXI_Open(card);
}

void SimCard::QuickenCardTime(int factor) {
  mailbox()->Features.K5OrvexApi.CpuBusFrequency = card_->CpuBusFrequency / factor;
  open_result_ = qvMXI_Open(number_);
}

// This body runs before env_ restores VARIX_SIM, so the cards are closed while the machine's
// description is still set.
SimCard::~SimCard() { qv_CloseMiniPortDriver(-1); }

}  // namespace varix::test

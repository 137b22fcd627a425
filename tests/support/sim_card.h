// One card of a simulated machine, opened as far as its mailbox: the search,
// the selection and the open that start-up runs, without the card mutex and
// the liveness probe. Every card and the kit driver are closed at the end.
//
//   SimCard sim("gt64115,os=hung");
//   CardPlayer player(sim.mailbox());
#pragma once

#include <string>

#include "card/board.h"
#include "test_env.h"

namespace varix::test {

class SimCard {
 public:
  // `machine` is a VARIX_SIM description; `card` the card number to open.
  explicit SimCard(const std::string& machine, int card = 0);
  ~SimCard();
  SimCard(const SimCard&) = delete;
  SimCard& operator=(const SimCard&) = delete;

  int number() const { return number_; }
  PciCard& card() const { return *card_; }
  MXIDEV* mailbox() const { return card_->pMxiDev; }
  char* window() const { return static_cast<char*>(card_->K5Devices.pApp[0]); }
  int open_result() const { return open_result_; }  // of qvMXI_Open: 0 or 39

  // The card's system announces a clock `factor` times slower than its
  // timer runs, and the card is opened afresh: card time, and every wait
  // the host measures in it, passes `factor` times faster.
  void QuickenCardTime(int factor);

 private:
  ScopedEnv env_;
  int number_;
  PciCard* card_ = nullptr;
  int open_result_ = -1;
};

}  // namespace varix::test

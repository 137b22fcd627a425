// The card's side of the console rings in the mailbox: it takes the host's
// text from PData and puts its own into LData, touching counters and rings
// only while it holds TermIOSema with TSEMU_LH.
//
// Counter rules: the host never moves a counter back, so the card sets a
// ring's counters to 0 once the ring's reader has taken everything in it.
// The card takes all host text it finds, so PData starts over after every
// exchange; LData starts over as soon as the host has read all of it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "varix/mailbox.h"

namespace varix::sim::firmware {

class CardConsole {
 public:
  explicit CardConsole(MXIDEV* mailbox) : mailbox_(mailbox) {}

  // One exchange under the semaphore: appends the host's new text to
  // `input` and moves as much of `output` into LData as fits, erasing what
  // it moved. False when the host held the semaphore throughout a short
  // bound, or took it over during the exchange: nothing was exchanged and
  // the caller tries again later.
  bool Exchange(std::string* input, std::string* output);

 private:
  // What an exchange changes, worked out before it is committed.
  struct Plan {
    std::string input;  // the host's new text
    bool clear_input = false;
    bool restart_output = false;
    size_t moved = 0;  // bytes of the card's text placed in LData
    int32_t put = 0;   // LTxCntr once they are committed
  };

  bool Take();
  bool Held();
  void Release();
  Plan Prepare(const std::string& output);
  void Commit(const Plan& plan, std::string* input, std::string* output);

  MXIDEV* mailbox_;
};

}  // namespace varix::sim::firmware

// VARIX_SIM, the description of the simulated machine:
//
//   VARIX_SIM := "none" | "attach:" NAME | card { ";" card }
//   card      := bridge [ "@" bus ":" slot ] { "," key "=" value }
//   bridge    := "gt64115" | "tx49"
//
// with the keys board, ram, os, timer, bank (tx49 only), flash (gt64115
// only), axes, osrev and sysfile, and the fault knobs of the card's
// software: refuse=OPCODE, zcode=CODE, late=MS and irq=MS (CardParams
// says what they do). Cards without "@" go to bus 0, each into
// the next slot from 3 that no card takes. Unset means one default
// gt64115 card.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "sim/state.h"

namespace varix::sim {

struct MachineDescription {
  std::string attach;             // the machine to attach to, or empty
  std::vector<CardParams> cards;  // in the order given
};

// Parses a VARIX_SIM value. A malformed value gives false and a message
// that names the card, the key and the value.
bool ParseDescription(std::string_view text, MachineDescription* out, std::string* error);

// The description of this process: VARIX_SIM, or the default when unset.
bool DescriptionFromEnvironment(MachineDescription* out, std::string* error);

// NAME of a named machine: 1 to 64 letters, digits, '_', '-' or '.'.
bool IsValidMachineName(std::string_view name);

}  // namespace varix::sim

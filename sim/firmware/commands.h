// The commands the operating system takes, one row per opcode: what it
// answers and the handler that reads the request, acts and writes the reply.
#pragma once

#include <cstdint>
#include <variant>

#include "sim/firmware/orvex.h"
#include "sim/firmware/streams.h"

namespace varix::sim::firmware {

// How a command answers in the result word.
enum class Answering {
  None,          // posted by the host: the command word alone tells
  Result,        // the opcode once the reply is written
  ResultOrCode,  // as Result; a card code instead reaches the host unchanged
};

enum class Outcome { Done, Refused };

// A position in user units that the GDC block holds scaled by `scale`.
struct ScaledGdcValue {
  double GDC::*value;
  SYSPARUN GDC::*scale;
};

// The axis value that a field command writes or reads.
using AxisValue = std::variant<std::monostate, double AxisParameters::*, int32_t AxisParameters::*,
                               ScaledGdcValue, double GDC::*, int32_t GDC::*>;

struct Command {
  int32_t opcode;
  Answering answering;
  Outcome (*run)(Orvex& os, RequestReader& request, ReplyWriter& reply, const AxisValue& value);
  AxisValue value = {};
};

// The row of `opcode`, or null for an opcode the system does not know.
const Command* FindCommand(int32_t opcode);

}  // namespace varix::sim::firmware

// Requests that commands of more than one family send alike: each is
// written once, in the unit of the family that owns it.
#pragma once

#include "varix/axis.h"
#include "varix/specfunc.h"

namespace varix::controller {

// Posts the axis list, the move's acceleration, speed and final speed, and
// the target of each listed axis, picked from lmp->dtm by axis number.
// Nothing is sent for a null record or a list whose axes are out of range.
// Defined with the motion commands.
void SpooledLinearMove(AS* as, const LMP* lmp, unsigned opcode);

// Reads latch table `latch->san`: its state into `latch`, its values into
// `buffer` (LATCH_VALUES doubles). Nothing crosses unless both are given.
// Defined with the special functions.
void ReadLatches(unsigned opcode, LATCH_INFOS* latch, double* buffer);

}  // namespace varix::controller

/* varix: the host-side library of the PCI motion-controller cards.
 *
 * Applications include this header alone. Records are little-endian with
 * fixed-width fields, packed as the card expects; every size and offset is
 * checked at compile time. */
#ifndef VARIX_VARIX_H
#define VARIX_VARIX_H

#include "varix/types.h"
#include "varix/pci.h"
#include "varix/mailbox.h"
#include "varix/card.h"
#include "varix/axis.h"
#include "varix/controller.h"
#include "varix/opcodes.h"

#endif

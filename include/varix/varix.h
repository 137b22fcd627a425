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
#include "varix/motion.h"
#include "varix/overrides.h"
#include "varix/io.h"
#include "varix/cnc.h"
#include "varix/fh.h"
#include "varix/specfunc.h"
#include "varix/specfunck5.h"
#include "varix/options.h"
#include "varix/trace.h"
#include "varix/physmem.h"
#include "varix/ethercat.h"
#include "varix/boot.h"
#include "varix/flash.h"

#endif

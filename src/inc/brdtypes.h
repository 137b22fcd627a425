// The boards of the family and how each side tells them apart: a board is
// known by its subsystem id (with the subsystem vendor VARIX_PCI_SUBVENDOR)
// behind its bridge, and its operating system names its model in the
// revision text ("OS QUOR-110 V2.53").
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "varix/pci.h"

struct BoardKind {
  const char* name;       // in a machine description (board=quor110); null for a further id
  uint16_t subsystem_id;
  uint32_t bridge;        // VARIX_PCI_ID_GT64115 or VARIX_PCI_ID_TX49
  int board_type;         // BT_ code
  const char* model;      // as the revision text names it
};

// One row a model, in the order of the models; then the further subsystem
// ids that a model is known by as well.
inline constexpr BoardKind kBoardKinds[] = {
    {"quor110", 0x0201, VARIX_PCI_ID_GT64115, BT_QUOR110, "QUOR-110"},
    {"quor120", 0x0601, VARIX_PCI_ID_TX49, BT_QUOR120, "QUOR-120"},
    {"quor140", 0x0301, VARIX_PCI_ID_GT64115, BT_QUOR140, "QUOR-140"},
    {"quor160", 0x0101, VARIX_PCI_ID_GT64115, BT_QUOR160, "QUOR-160"},
    {nullptr, 0x0401, VARIX_PCI_ID_TX49, BT_QUOR120, "QUOR-120"},
};

// The rows that name a model, one each.
inline constexpr std::span<const BoardKind> kBoardModels(kBoardKinds, 4);

static_assert([] {
  for (size_t i = 0; i < std::size(kBoardKinds); ++i)
    if ((kBoardKinds[i].name != nullptr) != (i < kBoardModels.size())) return false;
  return true;
}());

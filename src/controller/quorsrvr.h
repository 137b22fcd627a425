// Controller start-up, card selection and close, and the system-file
// transfer.
#pragma once

#include <optional>
#include <string>

// Number of cards that the last card search found (0 to 8); bounds
// CardSelect.
extern int NrQuors;

namespace varix::controller {

// Result codes of start-up and the system-file transfer.
enum StartupCode : int {
  kFileNotFound = 20,    // system file not found or not opened
  kFileTooLarge = 21,    // above what one request can carry
  kNoTransferRoom = 23,  // no memory for the data, or no mailbox
  kNotRunning = 32,      // the operating system did not answer the probe
  kBadRevision = 33,     // revision text not in the revision table
  kWrongAxis = 34,       // an axis record came back for another axis
};

// The most that txbf sends: the transmit buffer less the size word.
inline constexpr long kMaxSystemFile = 102396;
// The chunk of txbf2, leaving room for the size word and alignment.
inline constexpr long kSystemFileChunk = 102368;
// Full path of a searched system file, terminating NUL included.
inline constexpr size_t kMaxPath = 260;

// The card search of start-up, for cards of either bridge: the result of
// qv_FindPciCards, with the number of cards found in `found`.
int FindControllerCards(int* found);

// Full path of `name`: the name itself (relative to the current directory
// unless absolute), then each directory of PATH in order; the first regular
// file wins. A candidate longer than kMaxPath - 1 characters is skipped
// without being built.
std::optional<std::string> SearchSystemFile(const char* name);

// Board type code of an accepted revision text (compared over 18 bytes:
// the text must end after its 17 characters), or nothing.
std::optional<int> RevisionBoardType(const char* revision);

}  // namespace varix::controller

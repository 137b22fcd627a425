// What the host side of the command link shares between its units and with
// the commands built on it: the codes its waits answer, and the mailbox words
// that the card may change at any time.
#pragma once

#include <atomic>
#include <cstdint>

#include "varix/mailbox.h"

inline constexpr int kLinkRefused = -1;   // the card refused the command
inline constexpr int kLinkNotTaken = -3;  // the previous command was not taken in time
inline constexpr int kLinkTimeout = -4;   // no result in time, or no mailbox to use

// Each of these words is read and written as one 32-bit atomic. The host
// stores an opcode with release order after the whole request and loads the
// command or result word with acquire order before it reads the reply.
inline std::atomic_ref<int32_t> CardWord(int32_t& word) { return std::atomic_ref<int32_t>(word); }

inline std::atomic_ref<int32_t> CommandWord(MXIDEV* mailbox) {
  return CardWord(mailbox->TxSection.command);
}

inline std::atomic_ref<int32_t> ResultWord(MXIDEV* mailbox) {
  return CardWord(mailbox->RxSection.result);
}

inline int32_t Command(MXIDEV* mailbox) {
  return CommandWord(mailbox).load(std::memory_order_acquire);
}

inline int32_t Result(MXIDEV* mailbox) { return ResultWord(mailbox).load(std::memory_order_acquire); }

/*
 * Copies link items between the mailbox sections and the caller's memory: the typed calls go
 * through Block, which copies only when Place grants a position.
 */
#include "sim/firmware/streams.h"

#include <cstddef>
#include <cstring>

namespace varix::sim::firmware {

Stream::Stream(MXIDEV* mailbox, uint32_t begin, uint32_t size)
    : mailbox_(reinterpret_cast<uint8_t*>(mailbox)), at_(begin), end_(begin + size) {}

uint8_t* Stream::Place(uint32_t count, uint32_t align) {
  // Rounds up in 64 bits so that the sum cannot wrap: offset 12 with align 8 gives 19 & ~7 = 16.
  const uint64_t at = (uint64_t{at_} + align - 1) & ~uint64_t{align - 1};
  // Padding alone can carry the offset past the end, so that is tested first; otherwise end_ - at
  // would wrap to a huge remainder.
  if (!ok_ || at > end_ || count > end_ - at) {
    ok_ = false;
    return nullptr;
  }
  at_ = static_cast<uint32_t>(at + count);
  return mailbox_ + at;
}

RequestReader::RequestReader(MXIDEV* mailbox)
    : Stream(mailbox, offsetof(MXIDEV, TxSection.buffer), MXI_TX_BUFFER_SIZE) {}

bool RequestReader::Long(int32_t* value) { return Block(value, sizeof *value, sizeof *value); }
bool RequestReader::Double(double* value) { return Block(value, sizeof *value, sizeof *value); }

bool RequestReader::Block(void* destination, uint32_t count, uint32_t align) {
  const uint8_t* item = Place(count, align);
  // On failure the destination keeps its old contents, so the result must be checked before the
  // value is used.
  if (item != nullptr) std::memcpy(destination, item, count);
  return item != nullptr;
}

ReplyWriter::ReplyWriter(MXIDEV* mailbox)
    : Stream(mailbox, offsetof(MXIDEV, RxSection.buffer), MXI_RX_BUFFER_SIZE) {}

bool ReplyWriter::Long(int32_t value) { return Block(&value, sizeof value, sizeof value); }
bool ReplyWriter::Double(double value) { return Block(&value, sizeof value, sizeof value); }

bool ReplyWriter::Block(const void* source, uint32_t count, uint32_t align) {
  uint8_t* item = Place(count, align);
  if (item != nullptr) std::memcpy(item, source, count);
  return item != nullptr;
}

}  // namespace varix::sim::firmware

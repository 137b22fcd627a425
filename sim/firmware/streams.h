// The card's side of the link streams: the request it reads from the
// transmit section and the reply it writes into the receive section. Each
// item lies at the next offset that is a multiple of its alignment,
// reckoned from the start of the mailbox (which lies at a multiple of 8, so
// this is the host's rule on whole addresses). Every item is checked
// against its section: one that would pass the end is not read or written,
// and the stream stays failed from then on.
#pragma once

#include <cstdint>

#include "varix/mailbox.h"

namespace varix::sim::firmware {

class Stream {
 public:
  bool ok() const { return ok_; }

 protected:
  Stream(MXIDEV* mailbox, uint32_t begin, uint32_t size);
  // Where an item of `count` bytes aligned to `align` (a power of two) goes,
  // or null when it does not lie wholly inside the section.
  uint8_t* Place(uint32_t count, uint32_t align);

 private:
  uint8_t* mailbox_;
  uint32_t at_;
  uint32_t end_;
  bool ok_ = true;
};

class RequestReader : public Stream {
 public:
  explicit RequestReader(MXIDEV* mailbox);
  bool Long(int32_t* value);
  bool Double(double* value);
  bool Block(void* destination, uint32_t count, uint32_t align);
};

class ReplyWriter : public Stream {
 public:
  explicit ReplyWriter(MXIDEV* mailbox);
  bool Long(int32_t value);
  bool Double(double value);
  bool Block(const void* source, uint32_t count, uint32_t align);
};

}  // namespace varix::sim::firmware

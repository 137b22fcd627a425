// The access and data types of an option object, as the card's operating
// system numbers them in the AccessType and DataType words of an option
// descriptor (varix/options.h).
#pragma once

#include <cstdint>

// Which way an option's value may move.
enum ATAccessType : uint32_t {
  ATAccessNone = 0,
  ATAccessInput = 1,   // may only be read
  ATAccessOutput = 2,  // may only be written
  ATAccessInputOutput = 3,
};

// The type of an option's value. The library's own descriptors are 32-bit
// values: ATDataDoubleWord.
enum ATDataType : uint32_t {
  ATDataNone = 0,
  ATDataByte = 1,
  ATDataWord = 2,
  ATDataDoubleWord = 3,
  ATDataReal = 4,
  ATDataSingle = 5,
  ATDataBlock = 6,
  ATDataBoolean = 7,
};

// The kit's text for an error code, as the library's reports quote it.
#pragma once

#include <string>

#include "platform/kit/kit.h"

namespace varix::test {

inline std::string KitText(Error error) {
  const char* text = nullptr;
  KS_getErrorString(error, &text, 0);
  return text != nullptr ? text : "";
}

}  // namespace varix::test

/*
 * Refuses unusable base names before building the slash-prefixed form shm_open expects.
 */
#include "platform/os/object_name.h"

#include <climits>

namespace varix::os {

std::optional<std::string> SharedMemoryName(std::string_view base) {
  // NAME_MAX bounds the base alone; the slash added below is extra.
  if (base.empty() || base.size() > NAME_MAX) return std::nullopt;
  if (base.find_first_of("/\\") != std::string_view::npos) return std::nullopt;
  std::string name(1, '/');
  name += base;
  return name;
}

}  // namespace varix::os

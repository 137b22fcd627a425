// Names of the POSIX shared-memory objects behind the named kernel objects.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace varix::os {

// The shared-memory object name ("/" + base) for `base`, or nullopt when
// `base` cannot name one: empty, too long for a file name, or holding a
// slash or a backslash (a namespace separator in the names this library
// uses, never part of an object's own name).
std::optional<std::string> SharedMemoryName(std::string_view base);

}  // namespace varix::os

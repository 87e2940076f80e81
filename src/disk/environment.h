// The environment switches the disk layer looks at.
#pragma once

#include <string_view>

namespace disk {

// True when the variable `name` is set to exactly `wanted` (with
// `ignoreCase`, lower-case letters of the value count as upper case);
// false when it is unset, longer than 31 characters or different.
bool EnvironmentIs(std::string_view name, std::string_view wanted, bool ignoreCase);

}  // namespace disk

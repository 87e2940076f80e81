// Kelvashe, the boot-sector editor.
#pragma once

#include <cstdint>
#include <string_view>

#include "frame/words.h"

namespace tools::bootedit {

// Returns the exit code: 1 only when the system is refused or the disk does
// not open; the usage text and failed checks return 0, like a repair.
int16_t Kelvashe(frame::WordList& words, int16_t count, std::string_view version);

}  // namespace tools::bootedit

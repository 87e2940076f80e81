// Kelvashe, the boot-sector editor.
#pragma once

#include <cstdint>
#include <string_view>

#include "frame/words.h"

namespace tools::bootedit {

// Returns the exit code: 0 after a repair, 1 for every refusal and failure
// (system, disk, arguments, sector checks, read or write), 2 after the
// usage text.
int16_t Kelvashe(frame::WordList& words, int16_t count, std::string_view version);

// The usage text's command lines, after a blank line.
void PrintUsageLines();

}  // namespace tools::bootedit

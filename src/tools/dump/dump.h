// Tolvask, the sector dump.
#pragma once

#include <cstdint>
#include <string_view>

#include "frame/words.h"

namespace tools::dump {

// Returns the exit code: 0 every sector read, 1 refused or failed, 2 usage.
int16_t Tolvask(frame::WordList& words, int16_t count, std::string_view version);

// The usage text's command lines, between blank lines.
void PrintUsageLines();

}  // namespace tools::dump

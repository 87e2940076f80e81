// Program entry and tool dispatch.
#pragma once

#include <cstdint>
#include <string_view>

#include "frame/words.h"

namespace app {

inline constexpr std::string_view kFullVersion = "BM 1.6";
inline constexpr std::string_view kVersion = "1.6";

// Picks the tool by word 1 and returns its exit code.
int16_t Dispatch(frame::WordList& words, int16_t count);

// Runs the program on the platform's command line and ends it with the
// chosen tool's exit code.
[[noreturn]] void ProgramEntry();

}  // namespace app

// The sector writer, the default tool.
#pragma once

#include <cstdint>
#include <string_view>

#include "frame/words.h"

namespace tools::write {

// Returns the exit code: 0 written, 1 refused or failed, 2 usage text.
int16_t Brimlet(frame::WordList& words, int16_t count, std::string_view version);

}  // namespace tools::write

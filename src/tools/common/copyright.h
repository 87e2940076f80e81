#pragma once

#include <string_view>

namespace tools {

// The copyright line of the three usage texts.
inline constexpr std::string_view kCopyright =
    "Copyright (C) the Brimlet developers. Free software, no warranty.";

}  // namespace tools

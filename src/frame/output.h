// Screen output. Messages of the shared layers go through OutLine and carry
// their own line end; the tools print whole lines with PrintLine.
#pragma once

#include <string_view>

namespace frame {

// Carriage return and line feed: a message that ends in them ends its line.
inline constexpr std::string_view kLineEnd = "\r\n";

// Prints `text`; a CR LF pair at its very end becomes a real line end, and
// without it the cursor stays behind the text.
void OutLine(std::string_view text);

// Prints `text` as one whole line.
void PrintLine(std::string_view text);

}  // namespace frame

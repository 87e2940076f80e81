/*
 * Sends text to the console, turning a closing CR LF into a platform line end.
 */
#include "frame/output.h"

#include "platform/platform.h"

namespace frame {

void OutLine(std::string_view text) {
  const bool endsLine = text.ends_with(kLineEnd);
  // Two is the length of kLineEnd.
  if (endsLine) text.remove_suffix(2);
  platform::ConsoleWrite(text);
  if (endsLine) platform::ConsoleEndLine();
}

void PrintLine(std::string_view text) {
  platform::ConsoleWrite(text);
  platform::ConsoleEndLine();
}

}  // namespace frame

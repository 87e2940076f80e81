#include "app/entry.h"

#include "frame/output.h"
#include "frame/watchdog.h"
#include "platform/platform.h"
#include "tools/bootedit/bootedit.h"
#include "tools/dump/dump.h"
#include "tools/write/writer.h"

namespace app {

int16_t Dispatch(frame::WordList& words, int16_t count) {
  // Word 1 is looked at even when the count is 0: a line of more than 20
  // words leaves them filled, and DropWord then finds nothing.
  if (words[1] == "TOLVASK") {
    frame::DropWord(words, "TOLVASK", count);
    return tools::dump::Tolvask(words, count, kFullVersion);
  }
  if (words[1] == "KELVASHE") {
    frame::DropWord(words, "KELVASHE", count);
    return tools::bootedit::Kelvashe(words, count, kVersion);
  }
  const int16_t code = tools::write::Brimlet(words, count, kVersion);
  // DOS's own way to ask for help names no disk: after the writer's usage
  // text, the other tools' command lines. The host has --help for it.
  if (platform::kHelpListsTools && count == 1 && words[1] == "/?") {
    tools::dump::PrintUsageLines();
    tools::bootedit::PrintUsageLines();
  }
  return code;
}

void ProgramEntry() {
  static frame::CommandText line;
  static frame::WordList words;
  if (!line.Set(platform::CommandLine())) {
    frame::PrintLine("Command line too long.");
    platform::Exit(1);
  }
  int16_t count = platform::kArgumentsApart ? frame::SplitArguments(line, words)
                                            : frame::SplitWords(line, words);
  frame::WatchdogArm();
  const int16_t result = Dispatch(words, count);
  platform::Exit(static_cast<uint8_t>(result));
}

}  // namespace app

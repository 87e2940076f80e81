// The host program: loads the machine file, then runs the very same entry
// the DOS build runs, against the emulated PC.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/entry.h"
#include "platform/host/host.h"
#include "platform/host/machine_file.h"
#include "platform/host/pc/machine.h"
#include "platform/host/trace.h"

int main(int argc, char** argv) {
  std::string line;
  for (int i = 1; i < argc; ++i) {
    if (i > 1) line += ' ';
    line += argv[i];
  }
  host::SetCommandLine(std::move(line));

  host::MachineFileError error;
  auto machine = host::LoadMachine(error);
  if (!machine) {
    std::fprintf(stderr, "brimlet: %s\n", error.Message().c_str());
    return 1;
  }
  if (const char* trace = std::getenv("BRIMLET_TRACE"); trace && *trace) {
    if (!host::OpenTrace(trace)) {
      std::fprintf(stderr, "brimlet: %s: cannot open the trace file\n", trace);
      return 1;
    }
  }
  host::pc::InstallMachine(std::move(*machine));

  try {
    app::ProgramEntry();
  } catch (const host::ProgramExit& exit) {
    host::CloseTrace();
    std::fflush(stdout);
    return exit.code;
  }
}

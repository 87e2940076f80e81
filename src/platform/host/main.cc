// The host program: loads the machine file, then runs the very same entry
// the DOS build runs, against the emulated PC.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/entry.h"
#include "platform/host/host.h"
#include "platform/host/machine_file.h"
#include "platform/host/pc/machine.h"
#include "platform/host/trace.h"

namespace {

// The dump and GETHASH never write a disk; a run of either opens its
// images for reading only. Any other first word may lead to a write. The
// word is found as the program finds it: the first blank-separated one.
host::pc::DiskUse DiskUseOf(const std::string& line) {
  const size_t start = line.find_first_not_of(' ');
  if (start == std::string::npos) return host::pc::DiskUse::kMayWrite;
  std::string word = line.substr(start, line.find(' ', start) - start);
  for (char& c : word) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const bool reads = word == "TOLVASK" || word == "GETHASH";
  return reads ? host::pc::DiskUse::kReadOnly : host::pc::DiskUse::kMayWrite;
}

}  // namespace

int main(int argc, char** argv) {
  std::string line;
  for (int i = 1; i < argc; ++i) {
    if (i > 1) line += ' ';
    line += argv[i];
  }
  const host::pc::DiskUse use = DiskUseOf(line);
  host::SetCommandLine(std::move(line));

  host::MachineFileError error;
  auto machine = host::LoadMachine(error);
  if (!machine) {
    std::fprintf(stderr, "brimlet: %s\n", error.Message().c_str());
    return 1;
  }
  host::pc::InstallMachine(std::move(*machine), use);
  if (const char* trace = std::getenv("BRIMLET_TRACE"); trace && *trace) {
    // Trace lines appended to a disk image would change the disk.
    if (const auto disk = host::pc::CurrentMachine().DiskWithImage(std::string(trace))) {
      std::fprintf(stderr, "brimlet: %s is the image of %s; the trace is not written into it\n",
                   trace, disk->c_str());
      return 1;
    }
    if (std::string problem; !host::OpenTrace(trace, &problem)) {
      std::fprintf(stderr, "brimlet: %s: %s\n", trace, problem.c_str());
      return 1;
    }
  }

  try {
    app::ProgramEntry();
  } catch (const host::ProgramExit& exit) {
    std::fflush(stdout);
    // A run whose trace was lost is no success, whatever it did.
    if (std::string problem; !host::CloseTrace(&problem)) {
      std::fprintf(stderr, "brimlet: %s\n", problem.c_str());
      return exit.code == 0 ? 1 : exit.code;
    }
    return exit.code;
  }
}

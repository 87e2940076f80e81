// Runs the built host program as a user would and collects what it did.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "support/files.h"

namespace testing_run {

struct Result {
  int exitCode = -1;
  std::string out;
  std::string err;
  bool timedOut = false;  // killed at Options::timeout; exitCode is -1 then
};

struct Options {
  std::filesystem::path cwd;               // default: a fresh temp folder
  std::map<std::string, std::string> env;  // added to a clean environment
  // How long the run may take before it is killed, so that a run that
  // waits for ever does not stop the suite; zero: as long as it takes.
  std::chrono::milliseconds timeout{0};
};

Result RunBrimlet(const std::vector<std::string>& args, const Options& options = {});

// The built program's command line and environment (PATH, then `env`) as
// execve takes them, made before a fork so that the child only calls
// Exec().
class ProgramCall {
 public:
  ProgramCall(const std::vector<std::string>& args, const std::map<std::string, std::string>& env);
  ProgramCall(const ProgramCall&) = delete;
  ProgramCall& operator=(const ProgramCall&) = delete;
  // Becomes the program; _exit(127) when it cannot.
  [[noreturn]] void Exec();

 private:
  std::vector<std::string> args_, env_;
  std::vector<char*> argv_, envp_;
};

// The words of a command line, split where it has blanks.
std::vector<std::string> Words(const std::string& line);

// The line on standard error after every usage text of the built program,
// which runs from its build tree.
std::string UsageHint();
// True when `err` holds only what the host adds on standard error after a
// tool's message or a usage text: lines without control characters that
// begin with "brimlet: ", and the indented lines of KELVASHE's field help.
bool OnlyHostNotes(const std::string& err);

// The suites' temp folder, by the name they know it.
using testing_files::TempDir;

}  // namespace testing_run

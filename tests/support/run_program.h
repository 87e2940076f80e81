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
  std::filesystem::path cwd;                  // default: a fresh temp folder
  std::map<std::string, std::string> env;     // added to a clean environment
  // How long the run may take before it is killed, so that a run that
  // waits for ever does not stop the suite; zero: as long as it takes.
  std::chrono::milliseconds timeout{0};
};

Result RunBrimlet(const std::vector<std::string>& args, const Options& options = {});

// The words of a command line, split where it has blanks.
std::vector<std::string> Words(const std::string& line);

// The suites' temp folder, by the name they know it.
using testing_files::TempDir;

}  // namespace testing_run

// Runs a command line with sh, for the suites that check the program's
// work with other tools (sfdisk, mkfs.fat, mtools, fsck.fat, cmp).
#pragma once

#include <filesystem>
#include <string>

#include "support/files.h"

namespace testing_shell {

struct Shell {
  int exitCode = -1;  // -1 when sh could not be started or did not exit
  std::string out;    // standard output and standard error, in order
};

// Runs `command` with sh in `dir`, standard error folded into the output.
Shell Sh(const std::filesystem::path& dir, const std::string& command);
inline Shell Sh(const testing_files::TempDir& dir, const std::string& command) {
  return Sh(dir.path(), command);
}

}  // namespace testing_shell

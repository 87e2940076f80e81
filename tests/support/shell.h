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

// A disk image `name` of `sectors` sectors in `dir`: one partition of
// sfdisk type `type` from sector `start` to the end, a FAT file system
// that mkfs.fat makes there with `mkfsOptions`, and NOTE.TXT holding `note`
// in its root folder. The result of the first step that failed, or of the
// last one.
Shell MakeFatPartition(const std::filesystem::path& dir, const std::string& name, long sectors,
                       long start, const std::string& type, const std::string& mkfsOptions,
                       const std::string& note);

}  // namespace testing_shell

/*
 * Runs shell command lines through popen and returns their exit code with the combined output.
 * MakeFatPartition prepares the image file and the note itself, then leaves partitioning,
 * formatting and copying to one chained command run by Sh.
 */
#include "support/shell.h"

#include <sys/wait.h>

#include <cstdio>
#include <fstream>

namespace testing_shell {

Shell Sh(const std::filesystem::path& dir, const std::string& command) {
  // The braces make 2>&1 cover a whole list of commands, not just its last one.
  const std::string line = "cd '" + dir.string() + "' && { " + command + " ; } 2>&1";
  FILE* pipe = popen(line.c_str(), "r");
  if (pipe == nullptr) return {-1, "popen failed"};
  std::string out;
  char buffer[4096];
  for (size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
  const int status = pclose(pipe);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

Shell MakeFatPartition(const std::filesystem::path& dir, const std::string& name, long sectors,
                       long start, const std::string& type, const std::string& mkfsOptions,
                       const std::string& note) {
  // resize_file needs an existing file; opening the stream creates it or empties an old one.
  std::ofstream(dir / name).close();
  std::error_code error;
  std::filesystem::resize_file(dir / name, static_cast<uintmax_t>(sectors) * 512, error);
  if (error) return {-1, "cannot size " + name + ": " + error.message()};
  if (!testing_files::WriteWholeFile(dir / "NOTE.TXT", note)) return {-1, "cannot write NOTE.TXT"};
  const std::string at = std::to_string(start);
  // Each tool counts in its own unit: sfdisk and --offset in sectors, mkfs.fat's size in 1 KiB
  // blocks, mcopy's @@ in bytes. With start 63 and 20163 sectors these are 63, 10050 and 32256.
  return Sh(dir, "echo 'start=" + at + ", type=" + type + "' | sfdisk -q " + name +
                     " && mkfs.fat " + mkfsOptions + " --offset " + at + " " + name + " " +
                     std::to_string((sectors - start) / 2) + " && mcopy -i " + name + "@@" +
                     std::to_string(start * 512) + " NOTE.TXT ::NOTE.TXT");
}

}  // namespace testing_shell

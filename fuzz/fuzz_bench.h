// What the fuzz targets run the program in.
//
// A folder of its own under the system's temp folder, removed when the
// fuzzer ends: the disk images, and a scratch folder that is the current
// folder while the program runs, so that every file the program makes lands
// there. The scratch folder is emptied and its fixture files laid out again
// before each run, and each image can be put back as it was.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <string_view>

namespace fuzz {

class Bench {
 public:
  explicit Bench(const char* name);
  ~Bench();
  Bench(const Bench&) = delete;
  Bench& operator=(const Bench&) = delete;

  const std::filesystem::path& folder() const { return folder_; }

  // A file in the bench folder with `bytes`, remembered as it is now; its
  // absolute path.
  std::string AddImage(const std::string& name, const std::string& bytes);
  // Names the images whose bytes differ from what AddImage wrote, and puts
  // them back; empty when none changed.
  std::string RestoreImages();

  // Files and folders the scratch folder holds at the start of every run.
  void AddScratchFile(const std::string& name, const std::string& bytes);
  void AddScratchFolder(const std::string& name);

  struct Run {
    int code = -1;  // the exit code; -1 if the program never ended
    std::string out;
  };
  // Runs the whole program on `line` against the machine installed now, in
  // the scratch folder, and returns how it ended. The line is written as a
  // shell splits it: a blank separates two arguments, and a NUL, which no
  // argument can hold, stands for a blank inside one. The current folder is
  // given back afterwards, so that libFuzzer's relative paths keep working.
  Run RunProgram(std::string_view line);

 private:
  void ResetScratch();

  std::filesystem::path folder_;
  std::filesystem::path scratch_;
  std::map<std::filesystem::path, std::string> images_;
  std::map<std::string, std::string> scratchFiles_;
  std::set<std::string> scratchFolders_;
  std::string readBack_;
};

// Stops the fuzzer with `what` when `ok` is false: libFuzzer keeps the input
// that got there.
void Require(bool ok, const char* what, std::string_view detail = {});

// True when `out` is lines of printable ASCII ended by line feeds: the
// program's messages are, and it echoes nothing the user typed.
bool PrintableLines(std::string_view out);

}  // namespace fuzz

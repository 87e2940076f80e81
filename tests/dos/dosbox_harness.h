// Runs BRIMLET.COM (or any .COM program) inside Debian's DOSBox, headless,
// and hands back what it printed, its exit code and the folder it ran in.
//
// A session owns a fresh folder, mounted as C: and current while the
// program runs, so that the program sees the test's files by their plain
// names; the harness keeps its own files (the program, the batch, the
// captured output) on a second drive. Each Run() starts one DOSBox and runs
// any number of command lines in it, one after the other, in the same
// folder: one start costs about 0.7 s, the command lines hardly anything.
// Sessions share nothing, so tests may run in parallel.
//
//   dostest::DosBox dos(BRIMLET_COM);
//   dos.PutFile("ZERO.BIN", std::string(512, '\0'));
//   dostest::ProgramResult result;
//   ASSERT_TRUE(dos.Run("GETHASH ZERO.BIN", result));
//   EXPECT_EQ(result.output, "00000000\n");
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace dostest {

struct ProgramResult {
  std::string output;     // standard output, CR LF turned into LF
  std::string rawOutput;  // standard output as the program wrote it
  int exitCode = -1;
};

class DosBox {
 public:
  // `program`: the .COM file to run; copied into the session.
  explicit DosBox(std::filesystem::path program);
  // Removes the session's folders, unless the test has failed or
  // BRIMLET_KEEP_DOS is set in the environment (then says where they are).
  ~DosBox();
  DosBox(const DosBox&) = delete;
  DosBox& operator=(const DosBox&) = delete;

  // The folder that the program sees as C:\, its current folder. Files the
  // program creates there have upper-case names.
  const std::filesystem::path& Folder() const { return folder_; }

  // Set with SET before the first command line. DOS upper-cases the name
  // (not the value).
  void SetEnvironment(std::string name, std::string value);

  // Puts a file into Folder(). `name` is a DOS name: upper case, 8.3.
  void PutFile(const std::string& name, std::string_view bytes);

  // Attaches the image `imageName` (a file in Folder()) to the BIOS as
  // hard disk `biosDrive` (80h or 81h) with the given geometry. DOSBox takes
  // an image of 2880 KiB or less for a floppy, so the image must be larger.
  void AttachDisk(uint8_t biosDrive, const std::string& imageName, uint16_t cylinders,
                  uint16_t heads, uint16_t sectors);

  // How long one Run() may take before DOSBox is stopped (default 60 s).
  void SetTimeoutSeconds(int seconds) { timeoutSeconds_ = seconds; }

  // Runs the program once per entry of `argumentLines` (the text after the
  // program name, at most 125 characters, no < > | %), in one DOSBox, and
  // fills `results` in the same order. Fails, with the reason and the end
  // of DOSBox's log, when anything keeps a result from being read: DOSBox
  // missing or stopped by the timeout, an image that would not attach, a
  // result file not written.
  ::testing::AssertionResult Run(const std::vector<std::string>& argumentLines,
                                 std::vector<ProgramResult>& results);
  ::testing::AssertionResult Run(const std::string& arguments, ProgramResult& result);

  // The content of a file in Folder(); empty when it cannot be read.
  std::string ReadFile(const std::string& name) const;

 private:
  struct Disk {
    uint8_t biosDrive;
    std::string imageName;
    uint16_t cylinders;
    uint16_t heads;
    uint16_t sectors;
  };

  ::testing::AssertionResult Fail(const std::string& why) const;
  std::string WriteBatch(const std::vector<std::string>& argumentLines) const;
  std::string WriteConfig() const;

  std::filesystem::path root_;     // the session: config, log, home
  std::filesystem::path folder_;   // C:
  std::filesystem::path harness_;  // D: the program, batch and results
  std::string programName_;        // the program's 8.3 name on D:
  std::vector<std::pair<std::string, std::string>> environment_;
  std::vector<Disk> disks_;
  std::vector<std::string> setupErrors_;
  int timeoutSeconds_ = 60;
};

// The host build, run as a user would from a shell: `arguments` split at
// blanks into argv, started in `folder`, with BRIMLET_MACHINE and
// BRIMLET_TRACE removed from the environment unless given in `environment`.
struct HostResult {
  std::string output;       // standard output
  std::string errorOutput;  // standard error
  int exitCode = -1;        // 127: could not be started; -1: killed
};

HostResult RunHost(const std::filesystem::path& binary, std::string_view arguments,
                   const std::filesystem::path& folder,
                   const std::vector<std::pair<std::string, std::string>>& environment = {});

}  // namespace dostest

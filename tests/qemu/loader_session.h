// What the QEMU and the Bochs harness share: a session folder, the boot
// floppy with our loader (loader.cc) and the record stream it reads, the
// results it sends back, the emulator run as a child process with a
// deadline, and the helpers their tests use.
//
// Each harness owns one Session per test session: it adds its disks and its
// command line, and reads its own console and log files.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/disk_bytes.h"
#include "support/trace.h"

namespace loadertest {

// The four IDE positions, in the order of their disk designators PM, PS,
// SM, SS (QEMU's -drive if=ide,index=N; Bochs's ata0/ata1 master/slave).
enum Position : int {
  kPrimaryMaster = 0,
  kPrimarySlave = 1,
  kSecondaryMaster = 2,
  kSecondarySlave = 3,
};

// A drive's own geometry, as IDENTIFY reports it.
struct Geometry {
  int cylinders;
  int heads;
  int sectors;

  int64_t Total() const { return int64_t{cylinders} * heads * sectors; }
};

// One ATA command as the IDE controller saw it (support/trace.h).
using testing_trace::AtaCommand;

struct RunResult {
  std::string output;     // console output, CR LF turned into LF
  std::string rawOutput;  // console output as the program wrote it
  int exitCode = -1;
  // Every file the loader held at the end, the session's and those the
  // program made, by upper-case name.
  std::map<std::string, std::string> files;
  // ATA commands written to the command registers at the legacy ports, in
  // order, from the boot on: the BIOS's own come first. QEMU always traces
  // them; Bochs when asked (Bochs::TraceAta).
  std::vector<AtaCommand> ataCommands;
  // For a program with a linker map beside it: how many bytes of its stack
  // were in use at the deepest point, interrupts taken on it included; -1
  // for one without.
  int stackDepth = -1;
  // The run was cut (Session::CutAt): `files` are as they were at that
  // moment, and there is no exit code.
  bool cut = false;
  // The file calls the program made, in order (qemuload::kCalls).
  std::string fileCalls;
  // QEMU only: the sectors the IDE drives were asked for, as first sector
  // and count, in order, from the boot on.
  std::vector<std::pair<int64_t, int>> sectorReads;
};

// What the loader sent home.
struct LoaderResults {
  std::map<std::string, std::string> files;
  std::string log;      // the loader's notes
  bool exited = false;  // the program ran and ended
  int exitCode = -1;
  bool hasConsole = false;  // a console record came (Bochs only)
  std::string console;
  int stackMark = -1;  // the lowest offset the stack reached, when painted
  bool cut = false;    // a kCut record came, in place of kExit
  std::string calls;   // the file calls
};

// How an emulator child process ended.
struct ChildOutcome {
  bool started = false;   // false: fork or exec failed (see `error`)
  bool timedOut = false;  // stopped by the deadline
  bool exited = false;    // ended by itself, with `status`
  int status = -1;
  std::string error;
};

class Session {
 public:
  // `kind` names the emulator in messages ("QEMU"); `keepVariable` is the
  // environment variable that keeps the folder (BRIMLET_KEEP_QEMU);
  // `prefix` starts the folder's name under the temporary directory.
  Session(std::filesystem::path program, std::filesystem::path loader, std::string kind,
          std::string keepVariable, std::string prefix);
  // Removes the session folder, unless the test has failed or the keep
  // variable is set (then says where it is).
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // The session: floppy, logs, results.
  const std::filesystem::path& Root() const { return root_; }
  // A fresh folder of the test's own, for images and the like.
  const std::filesystem::path& Folder() const { return folder_; }

  // NAME=VALUE in the program's environment, in the order given.
  void SetEnvironment(std::string name, std::string value);
  // A file the program finds by `name` (DOS compares without case).
  void PutFile(const std::string& name, std::string_view bytes);
  // The block size the loader sets with SET MULTIPLE MODE on the drive at
  // `position` before the program runs (0: READ MULTIPLE off).
  void SetMultiple(Position position, int blockSize);
  // Ctrl-C as DOS meets it: before serving the `count`th int 21h call of
  // `function` (AH), the loader issues int 23h as DOS does, then serves the
  // call. A program that has not hooked int 23h is ended, and the run fails.
  void BreakAt(uint8_t function, int count);
  // The power goes at the `count`th int 21h call of `function`: the call is
  // not served, and the run ends with the files as they were then.
  void CutAt(uint8_t function, int count);

  // Set-up problems are kept and fail the next Run(), with all of them.
  void AddSetupError(std::string error) { setupErrors_.push_back(std::move(error)); }
  // Fails with every set-up problem, and when `arguments` does not fit a
  // DOS command tail.
  ::testing::AssertionResult CheckRun(const std::string& arguments) const;

  // A program with a linker map beside it (BRIMLET.COM and BRIMLET.map)
  // has its stack painted and measured in every run. CheckStack puts the
  // depth into `result` and is false, with the reason, when the program
  // used more than half the reserve the map gives (the room between .bss
  // and the top of the segment that the program's start demands): the other
  // half is for what these two PCs do not show, other BIOSes, resident
  // programs, hardware interrupts nested deeper.
  bool CheckStack(const LoaderResults& results, RunResult& result, std::string& error) const;

  // floppy.img in the session folder: boot sector and loader, with the
  // machine byte set to `machine` (loader_format.h), then the stream.
  bool MakeFloppy(const std::string& arguments, uint8_t machine, std::string& error) const;
  std::filesystem::path FloppyPath() const { return root_ / "floppy.img"; }

  // Runs `args` in the session folder until it ends or `timeoutSeconds`
  // pass (then TERM, and KILL after `graceSeconds`). Standard output and
  // error go to `output`; with `pty` the child gets a terminal of its own
  // instead, whose every byte is read and written to `output`.
  ChildOutcome RunChild(const std::vector<std::string>& args, const std::filesystem::path& output,
                        int timeoutSeconds, int graceSeconds, bool pty) const;

 private:
  void AddCallCount(const char* kind, uint8_t function, int count);

  std::filesystem::path root_;
  std::filesystem::path folder_;
  std::filesystem::path program_;
  std::filesystem::path loader_;
  std::string kind_;
  std::string keepVariable_;
  std::vector<std::pair<std::string, std::string>> environment_;
  std::vector<std::pair<std::string, std::string>> files_;
  int multiple_[4] = {-1, -1, -1, -1};                           // -1: leave the drive alone
  std::vector<std::pair<std::string, std::string>> callCounts_;  // kind, data
  // From the program's map: the end of .bss and the stack floor; -1 when
  // there is no map.
  int bssEnd_ = -1;
  int stackFloor_ = -1;
  std::vector<std::string> setupErrors_;
};

// The results stream the loader sent home, from its magic to its end
// record; false with the reason when it is missing or cut short.
bool ParseResults(std::string_view stream, LoaderResults& results, std::string& error);

// The last `keep` characters of `text`, marked when cut.
std::string Tail(std::string text, size_t keep);

// ---------------------------------------------------------------------------
// For the tests

// An image of `geometry` in which every sector is its own:
// testing_disk::SectorPattern of its number and `tag`.
std::string PatternImage(Geometry geometry, uint8_t tag);

std::string ReadFile(const std::filesystem::path& path);
bool WriteFile(const std::filesystem::path& path, std::string_view bytes);
// Overwrites whole sectors from sector `first` of an existing image, in
// place (a sparse image stays sparse).
bool WriteSectors(const std::filesystem::path& path, int64_t first, std::string_view bytes);

// The sector hash and the changed sectors, as every suite works them out.
using testing_disk::ChangedSectors;
using testing_disk::SectorHash;

// The bytes of `count` sectors from sector `first` of the image at `path`,
// as dd reads them (dd if=path bs=512 skip=first count=count).
std::string DdSectors(const std::filesystem::path& path, int64_t first, int64_t count);

// Runs `command` through /bin/sh, standard output and error together into
// `output`; gives the exit status (-1 when it did not end normally).
int Shell(const std::string& command, std::string& output);

// The little-endian field of `bytes` bytes at `at` in a sector, and the
// same set to zero.
uint32_t Field(const std::string& sector, size_t at, int bytes);
void ZeroField(std::string& sector, size_t at, int bytes);

// fsck.fat -n on the partition of `count` sectors from `first`, copied out
// of the image with dd; its exit status (-1 when dd failed), its report in
// `report`.
int CheckPartition(const std::filesystem::path& image, int64_t first, int64_t count,
                   std::string& report);
// What fsck.fat found, without its banner, its closing lines and the
// indentation of its follow-up lines.
std::vector<std::string> Findings(const std::string& report);

}  // namespace loadertest

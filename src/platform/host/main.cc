// The host program: runs the very same entry the DOS build runs, against
// the emulated PC the machine file describes, and adds what a Linux tool
// has besides: --help, --version and --disks, the list of the sectors a
// dump could not read and its mapfile.
#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "app/host/host_entry.h"
#include "platform/host/dump_report.h"
#include "platform/host/file_gate.h"
#include "platform/host/host.h"
#include "platform/host/host_internal.h"
#include "platform/host/machine_file.h"
#include "platform/host/pc/lock_wait.h"
#include "platform/host/pc/machine.h"
#include "platform/host/shell_quote.h"
#include "platform/host/trace.h"
#include "platform/platform.h"

namespace {

constexpr const char* kHelp =
    R"(Usage: brimlet [TOOL] ARGUMENTS...
       brimlet --disks | --help | --version

Low-level work on the hard disks of a PC: here on disk images and block
devices behind an emulated PC, as BRIMLET.COM does on DOS. Run a tool
without arguments for its usage text.

Tools (the first word chooses):
  (none)     the sector writer: writes one sector, given by cylinder, head
             and sector, once the disk and its present content are confirmed;
             GETHASH FILE prints the hash of a 512-byte file
  TOLVASK    the sector dump: copies a run of sectors, forwards or
             backwards, into a file behind a text header
  KELVASHE   the boot-sector editor: checks a FAT16/FAT32 boot sector and
             rewrites its geometry and size fields

Disks: 1-8 are BIOS disks 80h-87h; PM, PS, SM, SS the IDE positions
(primary/secondary master/slave), driven through the ATA ports.

Options (only as the one argument):
  --disks    lists the machine's disks as the tools see them once opened
  --help     this text
  --version  the program's version

Environment:
  BRIMLET_MACHINE  the machine file (TOML); default: brimlet.toml here
  BRIMLET_DISK     an image or device as disk 1 of a plain DOS PC, without
                   a machine file
  BRIMLET_TRACE    appends one line per BIOS, DOS or port call to this file
  BRIMLET_MAPFILE  a dump keeps a GNU ddrescue mapfile of its sectors here,
                   and a dump whose map exists resumes: it reads only what
                   the map does not mark read (see the manual)
  SKARNVEL         opens the IDE positions inside Windows, set to the word
                   the manual names
  SKARNVELEXT13H   DISABLE: the BIOS enhanced services (41h-48h) are not used

The machine file describes the emulated PC: its DOS, its BIOS disks
([[bios_disk]]) and its IDE drives ([ata.primary_master] ...).
Exit codes: 0 success, 1 refused or failed, 2 usage text, 3 disk timeout.
The manual tells the whole story: )";

// KELVASHE's fields, which its usage text only names.
constexpr const char* kEditorFields =
    R"(brimlet: the fields of KELVASHE:
  <disknumber>   the disk: 1-8 (BIOS disks 80h-87h), PM, PS, SM, SS (IDE)
  <cylinder> <head> <sector>
                 where the boot sector is (cylinder and head from 0, sector
                 from 1), in the disk's geometry as brimlet --disks shows it
  <cylinders>    the disk's cylinder count, as a confirmation: geometry=
                 in brimlet --disks (not bios=)
  <heads> <sectors>
                 the heads and sectors per track to record
  <relative>     the sectors in front of the volume (hidden sectors)
  <number>       the volume's size in sectors
  <reserved>     the sectors in front of the first FAT, boot sector included
  <fatsize>      sectors per FAT; above 256 the volume is FAT32, else FAT16
  <cluster KB>   the cluster size in KB (sectors per cluster: twice this)
  <root>         FAT16: root directory entries, a multiple of 16;
                 FAT32: the root directory's first cluster
  example: the FAT16 volume at cylinder 0, head 1, sector 1 of a disk of
  1024/16/63, 1032129 sectors, 1 reserved, 126 per FAT, 16 KB clusters and
  512 root entries:
    brimlet KELVASHE 1 0 1 1 1024 16 63 63 1032129 1 126 16 512
)";

// The dump and GETHASH never write a disk; a run of either opens its
// images for reading only. Any other first word may lead to a write. The
// word is compared as the program compares it: upper-cased, whole.
bool FirstWordIs(int argc, char** argv, std::string_view keyword) {
  if (argc < 2) return false;
  std::string word = argv[1];
  for (char& c : word) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return word == keyword;
}

host::pc::DiskUse DiskUseOf(int argc, char** argv) {
  const bool reads = FirstWordIs(argc, argv, "TOLVASK") || FirstWordIs(argc, argv, "GETHASH");
  return reads ? host::pc::DiskUse::kReadOnly : host::pc::DiskUse::kMayWrite;
}

host::pc::DiskUse runUse = host::pc::DiskUse::kMayWrite;
bool runIsDump = false;

// What the machine's images have to tell: a wait is worth a line; an image
// that this run cannot keep safe ends it, before anything has been read
// from it or written to it.
void TellAndEnd(host::pc::DiskImage::Notice notice, const std::string& text) {
  std::fprintf(stderr, "brimlet: %s\n", text.c_str());
  if (notice != host::pc::DiskImage::Notice::kWaiting) platform::Exit(1);
}

// Ends the run with 1 when `ok` is false (the reason was printed).
void ExitUnless(bool ok) {
  if (!ok) platform::Exit(1);
}

// Builds the machine, gives each of its files its role, opens the trace and
// makes the mapfile's new file; on a problem says so and ends the run with
// 1, before any disk is touched.
void LoadMachineOrExit() {
  host::MachineFileError error;
  host::pc::MachineConfig machine;
  if (!host::LoadMachine(machine, error)) {
    std::fprintf(stderr, "brimlet: %s\n", error.Message().c_str());
    platform::Exit(1);
  }
  using host::gate::Role;
  if (!machine.sourceFile.empty()) {
    ExitUnless(host::gate::Claim(machine.sourceFile, Role::kMachineFile, "the machine file"));
  }
  for (size_t i = 0; i < machine.biosDisks.size(); ++i) {
    ExitUnless(host::gate::Claim(machine.biosDisks[i].image, Role::kImage,
                                 "the image of disk " + std::to_string(i + 1)));
  }
  for (int i = 0; i < host::pc::kAtaPositions; ++i) {
    if (const auto& drive = machine.ata[static_cast<size_t>(i)]) {
      ExitUnless(host::gate::Claim(
          drive->image, Role::kImage,
          std::string("the image of disk ") + host::pc::kAtaPositionNames[i].designator));
    }
  }
  host::pc::InstallMachine(std::move(machine), runUse, TellAndEnd);
  const char* trace = std::getenv("BRIMLET_TRACE");
  const char* map = std::getenv("BRIMLET_MAPFILE");
  if (trace && *trace) ExitUnless(host::gate::Claim(trace, Role::kTrace, "the trace"));
  if (map && *map) {
    ExitUnless(host::gate::Claim(map, Role::kMapfile, "the mapfile"));
    ExitUnless(host::gate::Claim(host::MapNewName(map), Role::kMapfile, "the mapfile"));
  }
  // A dump's output refused here is the dump's to report; nothing of the
  // run is opened then.
  if (!host::reservedOutput.empty() &&
      !host::gate::Claim(host::reservedOutput, Role::kOutput, "the dump's output")) {
    host::reservedOutputRefused = true;
    return;
  }
  if (trace && *trace) {
    if (std::string problem; !host::OpenTrace(trace, problem)) {
      std::fprintf(stderr, "brimlet: %s: %s\n", trace, problem.c_str());
      platform::Exit(1);
    }
  }
  if (map && *map) {
    std::string problem;
    if (!host::CheckMapfile(map, problem) || (runIsDump && !host::PrepareMapfile(map, problem))) {
      std::fprintf(stderr, "brimlet: %s\n", problem.c_str());
      platform::Exit(1);
    }
  }
}

// Descriptors 0, 1 and 2 are open before the program opens anything: with
// one of them closed, the first file opened (a disk image) would take its
// number, and the program's messages would be written into the disk.
void KeepStandardDescriptorsOpen() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    const int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (opened != fd) std::_Exit(1);  // no /dev/null: nothing is safe to open
  }
}

// ---- help that finds the tools --------------------------------------------------

// How to read the manual: installed, `man brimlet` finds it; run from a
// build tree, the tree's own page beside the program (man/brimlet.1, as the
// build makes it) or in the folder above (the source tree's).
std::string ManualCommand() {
  namespace fs = std::filesystem;
  std::error_code error;
  const fs::path program = fs::read_symlink("/proc/self/exe", error);
  if (error) return "man brimlet";
  for (const fs::path& folder : {program.parent_path(), program.parent_path().parent_path()}) {
    const fs::path page = folder / "man" / "brimlet.1";
    if (fs::is_regular_file(page, error)) return "man -l " + host::ShellQuoted(page.string());
  }
  return "man brimlet";
}

// After a usage text (exit code 2 means one was shown): where the rest is
// told, and for KELVASHE what its fields are.
void HintAfterUsage(int argc, char** argv) {
  std::fflush(stdout);
  if (FirstWordIs(argc, argv, "KELVASHE")) std::fputs(kEditorFields, stderr);
  std::fprintf(stderr, "brimlet: %s --help lists the tools; the manual: %s\n",
               host::ShellQuoted(argv[0]).c_str(), ManualCommand().c_str());
}

// ---- --disks ------------------------------------------------------------------

// Runs `body` quietly for the app layer: its console output caught in
// `printed`, and the end of the program inside it (the watchdog's "Disk
// timeout.") taken as a failure.
bool Quietly(const std::function<bool()>& body, std::string& printed) {
  host::CaptureConsole(&printed);
  bool result = false;
  try {
    result = body();
  } catch (const host::ProgramExit&) {
  }
  host::CaptureConsole(nullptr);
  return result;
}

int ListDisks() {
  host::MachineFileError error;
  host::pc::MachineConfig machine;
  if (!host::LoadMachine(machine, error)) {
    std::fprintf(stderr, "brimlet: %s\n", error.Message().c_str());
    return 1;
  }
  const bool quick = std::getenv("BRIMLET_DISK") && *std::getenv("BRIMLET_DISK");
  if (machine.sourceFile.empty() && !quick) {
    std::fprintf(stderr,
                 "brimlet: no machine: no machine file (BRIMLET_MACHINE, or brimlet.toml "
                 "here) and no BRIMLET_DISK\n");
    return 1;
  }
  struct Entry {
    std::string designator;
    std::string image;
  };
  std::vector<Entry> entries;
  for (size_t i = 0; i < machine.biosDisks.size(); ++i) {
    entries.push_back({std::to_string(i + 1), machine.biosDisks[i].image});
  }
  for (int i = 0; i < host::pc::kAtaPositions; ++i) {
    if (machine.ata[i])
      entries.push_back({host::pc::kAtaPositionNames[i].designator, machine.ata[i]->image});
  }
  if (entries.empty()) {
    std::fprintf(stderr, "brimlet: the machine in %s has no disks\n", machine.sourceFile.c_str());
    return 1;
  }
  // Opening only reads, as a dump does.
  host::pc::InstallMachine(std::move(machine), host::pc::DiskUse::kReadOnly, TellAndEnd);
  app::DiskLister lister(Quietly);
  if (std::string problem; !lister.CheckSystem(problem)) {
    std::fprintf(stderr, "brimlet: %s\n", problem.c_str());
    return 1;
  }
  for (const Entry& e : entries) {
    std::printf("%s\n", lister.Describe(e.designator, e.image).c_str());
  }
  std::fflush(stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  KeepStandardDescriptorsOpen();
  host::IgnoreWriteSignals();
  // Messages going to a file: that file takes nothing else of the run.
  host::gate::ClaimOpen(1, host::gate::Role::kConsole, "standard output");
  host::gate::ClaimOpen(2, host::gate::Role::kConsole, "standard error");
  host::pc::whileWaiting = host::WaitingForLock;
  if (argc == 2) {
    const std::string_view only = argv[1];
    if (only == "--help") {
      std::fputs(kHelp, stdout);
      std::printf("%s\n", ManualCommand().c_str());
      return 0;
    }
    if (only == "--version") {
      const std::string_view version = app::ProgramVersion();
      std::printf("brimlet %.*s\n", static_cast<int>(version.size()), version.data());
      return 0;
    }
    if (only == "--disks") return ListDisks();
  }

  runUse = DiskUseOf(argc, argv);
  runIsDump = FirstWordIs(argc, argv, "TOLVASK");
  host::SetArguments(std::vector<std::string>(argv + 1, argv + argc));
  host::LoadMachineOnFirstUse(LoadMachineOrExit);

  try {
    app::RunProgram();
  } catch (const host::ProgramExit& exit) {
    std::fflush(stdout);
    int code = exit.code;
    if (code == 2) HintAfterUsage(argc, argv);
    // After the result line: which sectors failed.
    host::ReportDump();
    // A run whose trace was lost is no success, whatever it did.
    if (std::string problem; !host::CloseTrace(problem)) {
      std::fprintf(stderr, "brimlet: %s\n", problem.c_str());
      return code == 0 ? 1 : code;
    }
    return code;
  }
}

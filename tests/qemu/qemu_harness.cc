#include "qemu/qemu_harness.h"

#include <cerrno>
#include <cstdlib>
#include <sstream>
#include <system_error>

#include "qemu/loader_format.h"
#include "support/files.h"

namespace qemutest {

namespace fs = std::filesystem;

namespace {

// Seconds between TERM and KILL.
constexpr int kKillGraceSeconds = 5;

using loadertest::Tail;
using testing_files::CrLfToLf;
using testing_files::ReadWholeFile;
using testing_files::WriteWholeFile;

std::string FindQemu() {
  const char* override = std::getenv("BRIMLET_QEMU");
  return override != nullptr && *override != '\0' ? override : "qemu-system-i386";
}

// The ATA commands in QEMU's trace of ide_ioport_write: a write to a
// command register is a command for the device last selected
// (testing_trace::AtaCommandLog).
std::vector<AtaCommand> ParseAtaTrace(std::string_view trace) {
  testing_trace::AtaCommandLog commands;
  std::istringstream lines{std::string(trace)};
  for (std::string line; std::getline(lines, line);) {
    if (line.find("ide_ioport_write") == std::string::npos) continue;
    const size_t at = line.find("@ 0x");
    const size_t val = line.find("val 0x");
    if (at == std::string::npos || val == std::string::npos) continue;
    const unsigned long port = std::strtoul(line.c_str() + at + 4, nullptr, 16);
    const unsigned long value = std::strtoul(line.c_str() + val + 6, nullptr, 16);
    commands.Write(static_cast<uint32_t>(port), static_cast<uint32_t>(value));
  }
  return commands.commands();
}

// The sectors in QEMU's trace of ide_sector_read: "sector=N nsectors=M".
std::vector<std::pair<int64_t, int>> ParseSectorReads(std::string_view trace) {
  std::vector<std::pair<int64_t, int>> reads;
  std::istringstream lines{std::string(trace)};
  for (std::string line; std::getline(lines, line);) {
    if (line.find("ide_sector_read") == std::string::npos) continue;
    const size_t sector = line.find("sector=");
    const size_t count = line.find("nsectors=");
    if (sector == std::string::npos || count == std::string::npos) continue;
    reads.emplace_back(std::strtoll(line.c_str() + sector + 7, nullptr, 10),
                       static_cast<int>(std::strtol(line.c_str() + count + 9, nullptr, 10)));
  }
  return reads;
}

}  // namespace

Qemu::Qemu(fs::path program, fs::path loader, Board board)
    : session_(std::move(program), std::move(loader), "QEMU", "BRIMLET_KEEP_QEMU", "brimlet-qemu"),
      board_(board) {}

namespace {

bool ValidErrors(const std::vector<InjectedError>& errors, loadertest::Session& session) {
  for (const InjectedError& e : errors) {
    if (e.sector < kEverySector) {
      session.AddSetupError("injected error at sector " + std::to_string(e.sector));
      return false;
    }
  }
  return true;
}

}  // namespace

void Qemu::AttachDisk(Position position, fs::path image, Geometry geometry,
                      std::vector<InjectedError> errors) {
  for (const Disk& disk : disks_) {
    if (disk.position == position) {
      session_.AddSetupError("IDE position " + std::to_string(position) + " is taken twice");
      return;
    }
  }
  if (image.string().find(',') != std::string::npos) {
    session_.AddSetupError("image path " + image.string() + " has a comma");
    return;
  }
  if (!ValidErrors(errors, session_)) return;
  disks_.push_back(Disk{position, std::move(image), geometry, std::move(errors)});
}

void Qemu::AttachSataDisk(fs::path image, Geometry geometry, std::vector<InjectedError> errors) {
  if (board_ != Board::kQ35IsaIde) {
    session_.AddSetupError("only the Q35 board has an AHCI controller");
    return;
  }
  if (image.string().find(',') != std::string::npos) {
    session_.AddSetupError("image path " + image.string() + " has a comma");
    return;
  }
  if (!ValidErrors(errors, session_)) return;
  disks_.push_back(Disk{kSata + sataDisks_++, std::move(image), geometry, std::move(errors)});
}

fs::path Qemu::RulesFile(const Disk& disk) const {
  return session_.Root() / ("disk" + std::to_string(disk.position) + ".blkdebug");
}

// One [inject-error] rule per fault. blkdebug arms the rules of an event
// when the raw format layer above it raises that event (read_aio before
// every read it passes down, write_aio before every write); `iotype` keeps
// a rule armed by the last read from failing a write, and the other way
// round. `once = "off"`: every matching request fails, not just the first.
bool Qemu::WriteErrorRules(std::string& error) const {
  for (const Disk& disk : disks_) {
    if (disk.errors.empty()) continue;
    std::string rules;
    for (const InjectedError& e : disk.errors) {
      const bool read = e.io == Io::kRead;
      rules += "[inject-error]\n";
      rules += std::string("event = \"") + (read ? "read_aio" : "write_aio") + "\"\n";
      rules += std::string("iotype = \"") + (read ? "read" : "write") + "\"\n";
      rules += "errno = \"" + std::to_string(EIO) + "\"\n";
      if (e.sector != kEverySector) {
        rules += "sector = \"" + std::to_string(e.sector) + "\"\n";
      }
      rules += "once = \"off\"\n\n";
    }
    if (!WriteWholeFile(RulesFile(disk), rules)) {
      error = "cannot write " + RulesFile(disk).string();
      return false;
    }
  }
  return true;
}

void Qemu::SetMultiple(Position position, int blockSize) {
  if (board_ != Board::kQ35IsaIde) {
    session_.AddSetupError(
        "on the PC board a new READ MULTIPLE block size would not show in "
        "the drive's IDENTIFY data (SeaBIOS read it at boot, QEMU keeps it)");
    return;
  }
  session_.SetMultiple(position, blockSize);
}

::testing::AssertionResult Qemu::Fail(const std::string& why) const {
  bool ok = false;
  const fs::path& root = session_.Root();
  const std::string console = ReadWholeFile(root / "console.out", ok);
  const std::string log = ReadWholeFile(root / "qemu.log", ok);
  return ::testing::AssertionFailure()
         << why << "\n  session: " << root.string() << "\n  console:\n"
         << Tail(console, 1500) << "\n  QEMU:\n"
         << Tail(log, 1500);
}

std::vector<std::string> Qemu::CommandLine() const {
  const fs::path& root = session_.Root();
  std::vector<std::string> args = {FindQemu(), "-nodefaults", "-no-reboot"};
  auto add = [&args](std::string option, std::string value) {
    args.push_back(std::move(option));
    args.push_back(std::move(value));
  };
  add("-display", "none");
  add("-m", "16");
  add("-machine", board_ == Board::kPc ? "pc" : "q35");
  // The same emulation everywhere, with or without KVM on the machine.
  add("-accel", "tcg");
  add("-drive", "file=" + (root / "floppy.img").string() + ",format=raw,if=floppy");
  add("-boot", "a");
  add("-debugcon", "file:" + (root / "console.out").string());
  add("-serial", "file:" + (root / "serial.out").string());
  add("-device", "isa-debug-exit,iobase=0xf4,iosize=1");
  // The commands written to the IDE ports, and the sectors they read.
  add("-trace",
      "events=" + (root / "trace.events").string() + ",file=" + (root / "ide.trace").string());
  // Q35: an ISA IDE controller for each channel that has a drive, where
  // the PIIX3 would have its legacy ports and IRQs.
  if (board_ == Board::kQ35IsaIde) {
    for (int channel = 0; channel < 2; ++channel) {
      bool used = false;
      for (const Disk& disk : disks_) {
        used = used || (disk.position < kSata && disk.position / 2 == channel);
      }
      if (!used) continue;
      add("-device", channel == 0 ? "isa-ide,id=isaide0,iobase=0x1f0,iobase2=0x3f6,irq=14"
                                  : "isa-ide,id=isaide1,iobase=0x170,iobase2=0x376,irq=15");
    }
  }
  for (const Disk& disk : disks_) {
    const std::string id = "disk" + std::to_string(disk.position);
    std::string bus;
    if (disk.position >= kSata) {
      bus = "ide." + std::to_string(disk.position - kSata);  // the AHCI ports
    } else {
      bus = (board_ == Board::kPc ? "ide." : "isaide") + std::to_string(disk.position / 2) +
            (board_ == Board::kPc ? "" : ".0") + ",unit=" + std::to_string(disk.position % 2);
    }
    // Errors are reported to the guest, never turned into a paused VM.
    std::string drive = "if=none,id=" + id + ",format=raw,werror=report,rerror=report";
    if (disk.errors.empty()) {
      drive += ",file=" + disk.image.string();
    } else {
      drive += ",file.driver=blkdebug,file.config=" + RulesFile(disk).string() +
               ",file.image.driver=file,file.image.filename=" + disk.image.string();
    }
    add("-drive", drive);
    if (disk.geometry.cylinders == 0) {
      // kGuessedGeometry: QEMU and SeaBIOS choose, as for `-hda image`.
      add("-device", "ide-hd,drive=" + id + ",bus=" + bus);
      continue;
    }
    // No translation: SeaBIOS works in the drive's own geometry.
    add("-device", "ide-hd,drive=" + id + ",bus=" + bus +
                       ",cyls=" + std::to_string(disk.geometry.cylinders) +
                       ",heads=" + std::to_string(disk.geometry.heads) +
                       ",secs=" + std::to_string(disk.geometry.sectors) + ",bios-chs-trans=none");
  }
  return args;
}

::testing::AssertionResult Qemu::Run(const std::string& arguments, RunResult& result) {
  result = RunResult{};
  if (auto ready = session_.CheckRun(arguments); !ready) return ready;
  for (const Disk& disk : disks_) {
    std::error_code error;
    const uintmax_t size = fs::file_size(disk.image, error);
    if (error) return Fail("no image " + disk.image.string());
    if (static_cast<int64_t>(size) < disk.geometry.Total() * 512) {
      return Fail("image " + disk.image.string() + " is smaller than its geometry");
    }
  }
  const fs::path& root = session_.Root();
  std::error_code ignored;
  for (const char* name : {"console.out", "serial.out", "ide.trace", "qemu.log"}) {
    fs::remove(root / name, ignored);
  }
  std::string error;
  if (!session_.MakeFloppy(arguments, qemuload::kMachineQemu, error) || !WriteErrorRules(error)) {
    return Fail(error);
  }
  if (!WriteWholeFile(root / "trace.events", "ide_ioport_write\nide_sector_read\n")) {
    return Fail("cannot write " + (root / "trace.events").string());
  }

  const std::vector<std::string> args = CommandLine();
  const loadertest::ChildOutcome child =
      session_.RunChild(args, root / "qemu.log", timeoutSeconds_, kKillGraceSeconds, false);
  if (!child.started || !child.error.empty()) return Fail(child.error);
  if (child.timedOut) {
    return Fail("QEMU did not finish within " + std::to_string(timeoutSeconds_) +
                " s and was stopped");
  }
  if (!child.exited) return Fail("QEMU ended abnormally");
  const int qemuStatus = child.status;
  if (qemuStatus == 126 || qemuStatus == 127) {
    // The child's own codes for "not started"; a debug-exit status is odd
    // and both are odd, so look at whether QEMU wrote anything.
    if (!fs::exists(root / "serial.out")) {
      return Fail("could not start \"" + args[0] +
                  "\" (is qemu-system-x86 installed? BRIMLET_QEMU names another)");
    }
  }

  bool ok = false;
  const std::string serial = ReadWholeFile(root / "serial.out", ok);
  loadertest::LoaderResults results;
  if (!loadertest::ParseResults(serial, results, error)) {
    if (error == "no results") {
      return Fail("no results on the serial port (QEMU status " + std::to_string(qemuStatus) +
                  "; 0 is a triple fault or a stop without the loader)");
    }
    return Fail(error);
  }
  result.files = std::move(results.files);
  result.fileCalls = std::move(results.calls);
  result.cut = results.cut;
  if (!results.exited && !results.cut) {
    return Fail("the loader did not run the program:\n" + results.log);
  }
  result.exitCode = results.exitCode;
  // A call the loader could not serve would have been served by DOS: the
  // run shows nothing about the program then.
  if (!results.log.empty()) {
    return Fail("the loader noted:\n" + results.log);
  }
  if (!session_.CheckStack(results, result, error)) return Fail(error);
  // The debug-exit port carries 7 bits: QEMU ends with 2 x code + 1.
  const int code = results.cut ? qemuload::kLoaderCut : result.exitCode & 0x7F;
  if (qemuStatus != code * 2 + 1) {
    return Fail("QEMU ended with status " + std::to_string(qemuStatus) + " after exit code " +
                std::to_string(result.exitCode));
  }
  const std::string console = ReadWholeFile(root / "console.out", ok);
  if (!ok) return Fail("no console output file");
  result.output = CrLfToLf(console);
  result.rawOutput = console;
  const std::string trace = ReadWholeFile(root / "ide.trace", ok);
  if (!ok) return Fail("no trace of the IDE ports from QEMU");
  result.ataCommands = ParseAtaTrace(trace);
  result.sectorReads = ParseSectorReads(trace);
  return ::testing::AssertionSuccess();
}

}  // namespace qemutest

#include "bochs/bochs_harness.h"

#include <glob.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <system_error>

#include "qemu/loader_format.h"
#include "support/files.h"

namespace bochstest {

namespace fs = std::filesystem;

namespace {

constexpr const char* kBios = "/usr/share/bochs/BIOS-bochs-latest";
constexpr const char* kVgaBios = "/usr/share/bochs/VGABIOS-lgpl-latest";
// Emulated instructions per emulated second. Low, so that the BIOS's and
// the floppy's waits (counted in emulated time) cost few instructions; the
// program's own work is counted in instructions whatever this is.
constexpr int kInstructionsPerSecond = 4000000;
// Bochs's term display takes TERM for a key press: KILL follows soon.
constexpr int kKillGraceSeconds = 1;
// What Bochs logs when the loader writes "Shutdown" to port 8900h.
constexpr std::string_view kShutdownLine = "Shutdown port: shutdown requested";

using loadertest::Tail;
using testing_files::CrLfToLf;
using testing_files::ReadWholeFile;
using testing_files::WriteWholeFile;

std::string FindBochs() {
  const char* override = std::getenv("BRIMLET_BOCHS");
  return override != nullptr && *override != '\0' ? override : "bochs";
}

bool OnPath(const std::string& program) {
  if (program.find('/') != std::string::npos) {
    return access(program.c_str(), X_OK) == 0;
  }
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path != nullptr ? path : "");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    if (!dir.empty() && access((dir + "/" + program).c_str(), X_OK) == 0) {
      return true;
    }
  }
  return false;
}

bool Globs(const char* pattern) {
  glob_t found = {};
  const bool any = glob(pattern, 0, nullptr, &found) == 0 && found.gl_pathc > 0;
  globfree(&found);
  return any;
}

// Bochs's log lines are "<ticks><level>[<module>] <text>"; the level is
// one letter: d(ebug), i(nfo), e(rror), p(anic).
char LevelOf(const std::string& line) {
  size_t i = 0;
  while (i < line.size() && line[i] >= '0' && line[i] <= '9') ++i;
  return i > 0 && i + 1 < line.size() && line[i + 1] == '[' ? line[i] : 0;
}

// The ATA commands in the debug log of Bochs's ATA model: a write to a
// command register is a command for the device last selected
// (testing_trace::AtaCommandLog).
std::vector<AtaCommand> ParseAtaLog(const std::string& log) {
  testing_trace::AtaCommandLog commands;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    if (LevelOf(line) != 'd' || line.find("[HD") == std::string::npos) continue;
    const size_t at = line.find("-bit write to ");
    if (at == std::string::npos) continue;
    const size_t eq = line.find(" = ", at);
    if (eq == std::string::npos) continue;
    const unsigned long port = std::strtoul(line.c_str() + at + 14, nullptr, 16);
    const unsigned long value = std::strtoul(line.c_str() + eq + 3, nullptr, 16);
    commands.Write(static_cast<uint32_t>(port), static_cast<uint32_t>(value));
  }
  return commands.commands();
}

// The terminal is full of escape sequences: the printable rest.
std::string Printable(std::string_view text) {
  std::string out;
  for (char c : text) {
    out += (c >= ' ' && c <= '~') || c == '\n' ? c : '.';
  }
  return out;
}

}  // namespace

std::string Missing() {
  const std::string bochs = FindBochs();
  if (!OnPath(bochs)) return "no \"" + bochs + "\" on the PATH (package bochs)";
  if (!fs::is_regular_file(kBios)) {
    return std::string("no Bochs BIOS at ") + kBios + " (package bochsbios)";
  }
  if (!fs::is_regular_file(kVgaBios)) {
    return std::string("no VGA BIOS at ") + kVgaBios + " (package vgabios)";
  }
  if (!Globs("/usr/lib/*/bochs/plugins/libbx_term_gui.so*") &&
      !Globs("/usr/lib/bochs/plugins/libbx_term_gui.so*")) {
    return "no term display for Bochs (package bochs-term)";
  }
  return {};
}

Bochs::Bochs(fs::path program, fs::path loader)
    : session_(std::move(program), std::move(loader), "Bochs", "BRIMLET_KEEP_BOCHS",
               "brimlet-bochs") {}

void Bochs::AttachDisk(Position position, fs::path image, Geometry geometry) {
  for (const Disk& disk : disks_) {
    if (disk.position == position) {
      session_.AddSetupError("ATA position " + std::to_string(position) + " is taken twice");
      return;
    }
  }
  if (image.string().find_first_of(", \"") != std::string::npos) {
    session_.AddSetupError("image path " + image.string() + " has a comma, a blank or a quote");
    return;
  }
  disks_.push_back(Disk{position, std::move(image), geometry});
}

void Bochs::RemoveChannel(int channel) {
  if (channel != 0 && channel != 1) {
    session_.AddSetupError("no ATA channel " + std::to_string(channel));
    return;
  }
  channels_[channel] = false;
}

std::string Bochs::Configuration() const {
  std::string rc;
  auto line = [&rc](const std::string& text) { rc += text + "\n"; };
  line("megs: 16");
  line(std::string("romimage: file=") + kBios + ", options=fastboot");
  line(std::string("vgaromimage: file=") + kVgaBios);
  line("display_library: term");
  line("floppya: 1_44=floppy.img, status=inserted");
  line("boot: floppy");
  line("floppy_bootsig_check: disabled=0");
  static const char* const kChannels[2] = {"ata0: enabled=1, ioaddr1=0x1f0, ioaddr2=0x3f0, irq=14",
                                           "ata1: enabled=1, ioaddr1=0x170, ioaddr2=0x370, irq=15"};
  for (int channel = 0; channel < 2; ++channel) {
    line(channels_[channel] ? kChannels[channel] : "ata" + std::to_string(channel) + ": enabled=0");
  }
  for (const Disk& disk : disks_) {
    const std::string name =
        "ata" + std::to_string(disk.position / 2) + (disk.position % 2 == 0 ? "-master" : "-slave");
    if (disk.geometry.cylinders == 0) {
      // Bochs takes the size from the image and makes its own geometry.
      line(name + ": type=disk, mode=flat, path=" + disk.image.string() + ", translation=lba");
      continue;
    }
    line(name + ": type=disk, mode=flat, path=" + disk.image.string() +
         ", cylinders=" + std::to_string(disk.geometry.cylinders) + ", heads=" +
         std::to_string(disk.geometry.heads) + ", spt=" + std::to_string(disk.geometry.sectors) +
         ", translation=" + (disk.geometry.cylinders <= 1024 ? "none" : "lba"));
  }
  line("parport1: enabled=1, file=parport.out");
  line("port_e9_hack: enabled=1");
  line("clock: sync=none, time0=local");
  line("cpu: count=1, ips=" + std::to_string(kInstructionsPerSecond) + ", reset_on_triple_fault=0");
  // No sound: the host's would be probed (and complain) otherwise.
  line("sound: waveoutdrv=dummy, waveindrv=dummy, midioutdrv=dummy");
  line("speaker: enabled=0");
  line("mouse: enabled=0");
  line("log: bochs.log");
  line("panic: action=fatal");
  // An error is a guest's mistake a device noticed (a 16-bit read of a
  // byte register, say): the run ends there, visibly. The ATA model's go
  // on, so that a driver may take a refused command back (see
  // AllowError); Run() fails on them all the same.
  line("error: action=fatal, harddrv=report");
  line("info: action=report");
  line(traceAta_ ? "debug: action=ignore, harddrv=report" : "debug: action=ignore");
  return rc;
}

::testing::AssertionResult Bochs::Fail(const std::string& why) const {
  bool ok = false;
  const fs::path& root = session_.Root();
  const std::string log = ReadWholeFile(root / "bochs.log", ok);
  // Its error and panic lines, which say most; then the end of it.
  std::string notable;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    const char level = LevelOf(line);
    if (level == 'e' || level == 'p') notable += line + "\n";
  }
  const std::string screen = ReadWholeFile(root / "terminal.out", ok);
  return ::testing::AssertionFailure()
         << why << "\n  session: " << root.string() << "\n  Bochs's errors and panics:\n"
         << Tail(notable, 1500) << "\n  Bochs's log:\n"
         << Tail(log, 1500) << "\n  its terminal:\n"
         << Tail(Printable(screen), 600);
}

::testing::AssertionResult Bochs::Run(const std::string& arguments, RunResult& result) {
  result = RunResult{};
  errors_.clear();
  if (auto ready = session_.CheckRun(arguments); !ready) return ready;
  const fs::path& root = session_.Root();
  for (const Disk& disk : disks_) {
    if (!channels_[disk.position / 2]) {
      return Fail("a disk on ATA channel " + std::to_string(disk.position / 2) +
                  ", which was removed");
    }
    std::error_code error;
    const uintmax_t size = fs::file_size(disk.image, error);
    if (error) return Fail("no image " + disk.image.string());
    // Bochs wants a flat image of exactly its geometry (or, without one, of
    // whole sectors).
    if (disk.geometry.cylinders == 0 ? size % 512 != 0
                                     : static_cast<int64_t>(size) != disk.geometry.Total() * 512) {
      return Fail("image " + disk.image.string() + " is not " +
                  std::to_string(disk.geometry.Total()) + " sectors");
    }
    // Left behind by a Bochs that was stopped, it would keep the next one
    // from opening the image.
    fs::remove(disk.image.string() + ".lock", error);
  }
  std::error_code ignored;
  for (const char* name : {"parport.out", "bochs.log", "terminal.out"}) {
    fs::remove(root / name, ignored);
  }
  std::string error;
  if (!session_.MakeFloppy(arguments, qemuload::kMachineBochs, error)) {
    return Fail(error);
  }
  if (!WriteWholeFile(root / "bochsrc", Configuration()) ||
      !WriteWholeFile(root / "debugger.rc", "c\n")) {
    return Fail("cannot write the configuration into " + root.string());
  }

  const std::vector<std::string> args = {FindBochs(), "-q", "-f", "bochsrc", "-rc", "debugger.rc"};
  const loadertest::ChildOutcome child =
      session_.RunChild(args, root / "terminal.out", timeoutSeconds_, kKillGraceSeconds, true);
  if (!child.started || !child.error.empty()) return Fail(child.error);
  if (child.timedOut) {
    return Fail("Bochs did not finish within " + std::to_string(timeoutSeconds_) +
                " s and was stopped");
  }
  bool ok = false;
  const std::string log = ReadWholeFile(root / "bochs.log", ok);
  if (!ok && child.exited && child.status == 127) {
    return Fail("could not start \"" + args[0] +
                "\" (is bochs installed? BRIMLET_BOCHS names another)");
  }
  bool shutdown = false;
  std::string panics;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    const char level = LevelOf(line);
    if (level == 'p') {
      if (line.find(kShutdownLine) != std::string::npos) {
        shutdown = true;
      } else {
        panics += "\n" + line;
      }
    } else if (level == 'e') {
      errors_.push_back(line);
    }
  }
  // What the ATA model saw, also for a run that failed.
  if (traceAta_) result.ataCommands = ParseAtaLog(log);
  std::string unexpected;
  for (const std::string& e : errors_) {
    bool allowed = false;
    for (const std::string& text : allowedErrors_) {
      allowed = allowed || e.find(text) != std::string::npos;
    }
    if (!allowed) unexpected += "\n" + e;
  }

  const std::string parallel = ReadWholeFile(root / "parport.out", ok);
  loadertest::LoaderResults results;
  if (!loadertest::ParseResults(parallel, results, error)) {
    if (error == "no results") {
      return Fail("no results on the parallel port");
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
  if (!results.log.empty()) return Fail("the loader noted:\n" + results.log);
  if (!session_.CheckStack(results, result, error)) return Fail(error);
  if (!results.hasConsole) return Fail("no console record in the results");
  if (!panics.empty()) return Fail("Bochs panicked:" + panics);
  if (!shutdown) return Fail("Bochs did not end through its shutdown port");
  if (!unexpected.empty()) {
    return Fail("Bochs logged errors:" + Tail(unexpected, 1500));
  }
  result.rawOutput = results.console;
  result.output = CrLfToLf(results.console);
  return ::testing::AssertionSuccess();
}

}  // namespace bochstest

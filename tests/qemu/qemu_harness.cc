#include "qemu/qemu_harness.h"

#include "support/files.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>
#include <thread>

#include "qemu/loader_format.h"

namespace qemutest {

namespace fs = std::filesystem;

namespace {

// A 1.44 MB floppy: SeaBIOS knows it by its size.
constexpr size_t kFloppyBytes = 1474560;
// The loader keeps the stream, and after it the files the program makes,
// from 29000h up to 9F000h at most (loader.cc).
constexpr size_t kLargestStream = 0x9F000 - 0x29000;
// The command tail holds 126 characters; ours starts with a blank.
constexpr size_t kMaxArguments = 125;
// Seconds between TERM and KILL.
constexpr int kKillGraceSeconds = 5;

using testing_files::CrLfToLf;
using testing_files::ReadWholeFile;
using testing_files::WriteWholeFile;

std::string Tail(std::string text, size_t keep) {
  if (text.size() > keep) text = "..." + text.substr(text.size() - keep);
  return text;
}

void Put32(std::string& bytes, size_t at, uint32_t value) {
  for (int i = 0; i < 4; ++i) {
    bytes[at + i] = static_cast<char>(value >> (8 * i));
  }
}

uint32_t Get32(std::string_view bytes, size_t at) {
  uint32_t value = 0;
  for (int i = 0; i < 4; ++i) {
    value |= static_cast<uint32_t>(static_cast<uint8_t>(bytes[at + i]))
             << (8 * i);
  }
  return value;
}

void AddRecord(std::string& stream, std::string_view kind,
               std::string_view name, std::string_view data) {
  std::string head(sizeof(qemuload::RecordHead), '\0');
  head.replace(0, 4, kind);
  Put32(head, 4, static_cast<uint32_t>(data.size()));
  head.replace(8, name.size(), name);
  stream += head;
  stream += data;
  stream.append(
      qemuload::PaddedLength(static_cast<uint32_t>(data.size())) - data.size(),
      '\0');
}

std::string FindQemu() {
  const char* override = std::getenv("BRIMLET_QEMU");
  return override != nullptr && *override != '\0' ? override
                                                  : "qemu-system-i386";
}

std::string Upper(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

// The ATA commands in QEMU's trace of ide_ioport_write: a write to a
// command register (base + 7) is a command for the device that the last
// write to the drive/head register (base + 6) selected.
std::vector<AtaCommand> ParseAtaTrace(std::string_view trace) {
  std::vector<AtaCommand> commands;
  uint8_t driveHead[2] = {0, 0};  // by channel: primary, secondary
  std::istringstream lines{std::string(trace)};
  for (std::string line; std::getline(lines, line);) {
    if (line.find("ide_ioport_write") == std::string::npos) continue;
    const size_t at = line.find("@ 0x");
    const size_t val = line.find("val 0x");
    if (at == std::string::npos || val == std::string::npos) continue;
    const unsigned long port = std::strtoul(line.c_str() + at + 4, nullptr, 16);
    const unsigned long value =
        std::strtoul(line.c_str() + val + 6, nullptr, 16);
    const uint16_t base = static_cast<uint16_t>(port & ~7ul);
    if (base != 0x1F0 && base != 0x170) continue;
    const int channel = base == 0x1F0 ? 0 : 1;
    if ((port & 7) == 6) driveHead[channel] = static_cast<uint8_t>(value);
    if ((port & 7) == 7) {
      commands.push_back(
          AtaCommand{base, (driveHead[channel] & 0x10) != 0 ? 1 : 0,
                     static_cast<uint8_t>(value), driveHead[channel]});
    }
  }
  return commands;
}

}  // namespace

Qemu::Qemu(fs::path program, fs::path loader, Board board)
    : program_(std::move(program)), loader_(std::move(loader)), board_(board) {
  std::string pattern = (fs::temp_directory_path() / "brimlet-qemu-XXXXXX");
  if (mkdtemp(pattern.data()) == nullptr) {
    setupErrors_.push_back("cannot make a session folder under " +
                           fs::temp_directory_path().string() + ": " +
                           std::strerror(errno));
    return;
  }
  root_ = pattern;
  folder_ = root_ / "files";
  std::error_code error;
  fs::create_directory(folder_, error);
  if (error) {
    setupErrors_.push_back("cannot make " + folder_.string() + ": " +
                           error.message());
  }
  // QEMU's -drive and -debugcon take a comma as an option separator.
  if (root_.string().find(',') != std::string::npos) {
    setupErrors_.push_back("the session folder " + root_.string() +
                           " has a comma in its path; set TMPDIR");
  }
  if (!fs::is_regular_file(program_)) {
    setupErrors_.push_back("no program at " + program_.string() +
                           " (was it built?)");
  }
  if (!fs::is_regular_file(loader_)) {
    setupErrors_.push_back("no loader at " + loader_.string() +
                           " (was it built?)");
  }
}

Qemu::~Qemu() {
  if (root_.empty()) return;
  if (std::getenv("BRIMLET_KEEP_QEMU") != nullptr ||
      ::testing::Test::HasFailure()) {
    std::fprintf(stderr, "QEMU session kept in %s\n", root_.c_str());
    return;
  }
  std::error_code error;
  fs::remove_all(root_, error);
}

void Qemu::SetEnvironment(std::string name, std::string value) {
  if (name.empty() || name.find('=') != std::string::npos ||
      name.find('\0') != std::string::npos ||
      value.find('\0') != std::string::npos) {
    setupErrors_.push_back("environment variable \"" + name +
                           "\" cannot be set");
    return;
  }
  environment_.emplace_back(std::move(name), std::move(value));
}

void Qemu::PutFile(const std::string& name, std::string_view bytes) {
  if (name.empty() || name.size() >= qemuload::kNameCapacity ||
      name.find('\0') != std::string::npos) {
    setupErrors_.push_back("file name \"" + name +
                           "\" does not fit the loader's table");
    return;
  }
  for (const auto& [known, data] : files_) {
    if (Upper(known) == Upper(name)) {
      setupErrors_.push_back("file \"" + name + "\" is given twice");
      return;
    }
  }
  files_.emplace_back(name, std::string(bytes));
}

namespace {

bool ValidErrors(const std::vector<InjectedError>& errors,
                 std::vector<std::string>& setupErrors) {
  for (const InjectedError& e : errors) {
    if (e.sector < kEverySector) {
      setupErrors.push_back("injected error at sector " +
                            std::to_string(e.sector));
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
      setupErrors_.push_back("IDE position " + std::to_string(position) +
                             " is taken twice");
      return;
    }
  }
  if (image.string().find(',') != std::string::npos) {
    setupErrors_.push_back("image path " + image.string() + " has a comma");
    return;
  }
  if (!ValidErrors(errors, setupErrors_)) return;
  disks_.push_back(Disk{position, std::move(image), geometry, std::move(errors)});
}

void Qemu::AttachSataDisk(fs::path image, Geometry geometry,
                          std::vector<InjectedError> errors) {
  if (board_ != Board::kQ35IsaIde) {
    setupErrors_.push_back("only the Q35 board has an AHCI controller");
    return;
  }
  if (image.string().find(',') != std::string::npos) {
    setupErrors_.push_back("image path " + image.string() + " has a comma");
    return;
  }
  if (!ValidErrors(errors, setupErrors_)) return;
  disks_.push_back(
      Disk{kSata + sataDisks_++, std::move(image), geometry, std::move(errors)});
}

fs::path Qemu::RulesFile(const Disk& disk) const {
  return root_ / ("disk" + std::to_string(disk.position) + ".blkdebug");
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
      rules += std::string("event = \"") + (read ? "read_aio" : "write_aio") +
               "\"\n";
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
    setupErrors_.push_back(
        "on the PC board a new READ MULTIPLE block size would not show in "
        "the drive's IDENTIFY data (SeaBIOS read it at boot, QEMU keeps it)");
    return;
  }
  if (blockSize < 0 || blockSize > 254) {
    setupErrors_.push_back("READ MULTIPLE block size " +
                           std::to_string(blockSize) +
                           " does not fit the sector count register");
    return;
  }
  multiple_[position] = blockSize;
}

::testing::AssertionResult Qemu::Fail(const std::string& why) const {
  bool ok = false;
  const std::string console = ReadWholeFile(root_ / "console.out", ok);
  const std::string log = ReadWholeFile(root_ / "qemu.log", ok);
  return ::testing::AssertionFailure()
         << why << "\n  session: " << root_.string() << "\n  console:\n"
         << Tail(console, 1500) << "\n  QEMU:\n"
         << Tail(log, 1500);
}

bool Qemu::MakeFloppy(const std::string& arguments, std::string& error) const {
  bool ok = false;
  std::string floppy = ReadWholeFile(loader_, ok);
  if (!ok || floppy.size() < 2 * qemuload::kSectorSize ||
      floppy.size() % qemuload::kSectorSize != 0) {
    error = "the loader " + loader_.string() + " is not whole sectors";
    return false;
  }
  const std::string program = ReadWholeFile(program_, ok);
  if (!ok) {
    error = "cannot read " + program_.string();
    return false;
  }

  std::string stream(qemuload::kStreamHeadSize, '\0');
  stream.replace(0, 8, qemuload::kStreamMagic, 8);
  AddRecord(stream, qemuload::kProgram, "", program);
  AddRecord(stream, qemuload::kTail, "",
            arguments.empty() ? "" : " " + arguments);
  // NAME=VALUE strings, an empty one, then as DOS 3 and later the count 1
  // and the program's path.
  std::string block;
  for (const auto& [name, value] : environment_) {
    block += name + "=" + value + '\0';
  }
  block += '\0';
  block += std::string("\x01\x00", 2);
  block += "C:\\" + Upper(program_.filename().string()) + '\0';
  AddRecord(stream, qemuload::kEnvironment, "", block);
  bool anyMultiple = false;
  std::string multiple(4, '\0');
  for (int p = 0; p < 4; ++p) {
    if (multiple_[p] < 0) continue;
    anyMultiple = true;
    multiple[p] = static_cast<char>(multiple_[p] == 0 ? qemuload::kMultipleOff
                                                      : multiple_[p]);
  }
  if (anyMultiple) AddRecord(stream, qemuload::kSetMultiple, "", multiple);
  for (const auto& [name, data] : files_) {
    AddRecord(stream, qemuload::kFile, name, data);
  }
  AddRecord(stream, qemuload::kEnd, "", "");
  Put32(stream, 8, static_cast<uint32_t>(stream.size()));
  if (stream.size() > kLargestStream) {
    error = "program and files take " + std::to_string(stream.size()) +
            " bytes; the loader's memory holds " +
            std::to_string(kLargestStream);
    return false;
  }
  floppy += stream;
  if (floppy.size() > kFloppyBytes) {
    error = "the floppy image would need " + std::to_string(floppy.size()) +
            " bytes";
    return false;
  }
  floppy.resize(kFloppyBytes, '\0');
  if (!WriteWholeFile(root_ / "floppy.img", floppy)) {
    error = "cannot write " + (root_ / "floppy.img").string();
    return false;
  }
  return true;
}

std::vector<std::string> Qemu::CommandLine() const {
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
  add("-drive",
      "file=" + (root_ / "floppy.img").string() + ",format=raw,if=floppy");
  add("-boot", "a");
  add("-debugcon", "file:" + (root_ / "console.out").string());
  add("-serial", "file:" + (root_ / "serial.out").string());
  add("-device", "isa-debug-exit,iobase=0xf4,iosize=1");
  add("-trace",
      "enable=ide_ioport_write,file=" + (root_ / "ide.trace").string());
  // Q35: an ISA IDE controller for each channel that has a drive, where
  // the PIIX3 would have its legacy ports and IRQs.
  if (board_ == Board::kQ35IsaIde) {
    for (int channel = 0; channel < 2; ++channel) {
      bool used = false;
      for (const Disk& disk : disks_) {
        used = used || (disk.position < kSata && disk.position / 2 == channel);
      }
      if (!used) continue;
      add("-device",
          channel == 0
              ? "isa-ide,id=isaide0,iobase=0x1f0,iobase2=0x3f6,irq=14"
              : "isa-ide,id=isaide1,iobase=0x170,iobase2=0x376,irq=15");
    }
  }
  for (const Disk& disk : disks_) {
    const std::string id = "disk" + std::to_string(disk.position);
    std::string bus;
    if (disk.position >= kSata) {
      bus = "ide." + std::to_string(disk.position - kSata);  // the AHCI ports
    } else {
      bus = (board_ == Board::kPc ? "ide." : "isaide") +
            std::to_string(disk.position / 2) +
            (board_ == Board::kPc ? "" : ".0") +
            ",unit=" + std::to_string(disk.position % 2);
    }
    // Errors are reported to the guest, never turned into a paused VM.
    std::string drive = "if=none,id=" + id +
                        ",format=raw,werror=report,rerror=report";
    if (disk.errors.empty()) {
      drive += ",file=" + disk.image.string();
    } else {
      drive += ",file.driver=blkdebug,file.config=" + RulesFile(disk).string() +
               ",file.image.driver=file,file.image.filename=" +
               disk.image.string();
    }
    add("-drive", drive);
    // No translation: SeaBIOS works in the drive's own geometry.
    add("-device", "ide-hd,drive=" + id + ",bus=" + bus +
                       ",cyls=" + std::to_string(disk.geometry.cylinders) +
                       ",heads=" + std::to_string(disk.geometry.heads) +
                       ",secs=" + std::to_string(disk.geometry.sectors) +
                       ",bios-chs-trans=none");
  }
  return args;
}

::testing::AssertionResult Qemu::Run(const std::string& arguments,
                                     RunResult& result) {
  result = RunResult{};
  if (!setupErrors_.empty()) {
    std::string all;
    for (const auto& e : setupErrors_) all += "\n  " + e;
    return ::testing::AssertionFailure() << "QEMU session not set up:" << all;
  }
  if (arguments.size() > kMaxArguments ||
      arguments.find_first_of("\r\n") != std::string::npos) {
    return ::testing::AssertionFailure()
           << "argument text \"" << arguments
           << "\" does not fit a DOS command tail (at most 125 characters, one "
              "line)";
  }
  for (const Disk& disk : disks_) {
    std::error_code error;
    const uintmax_t size = fs::file_size(disk.image, error);
    if (error) return Fail("no image " + disk.image.string());
    if (static_cast<int64_t>(size) < disk.geometry.Total() * 512) {
      return Fail("image " + disk.image.string() +
                  " is smaller than its geometry");
    }
  }
  std::error_code ignored;
  for (const char* name :
       {"console.out", "serial.out", "ide.trace", "qemu.log"}) {
    fs::remove(root_ / name, ignored);
  }
  std::string error;
  if (!MakeFloppy(arguments, error) || !WriteErrorRules(error)) {
    return Fail(error);
  }

  std::vector<std::string> args = CommandLine();
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const std::string log = (root_ / "qemu.log").string();
  pid_t child = fork();
  if (child < 0) return Fail(std::string("fork: ") + std::strerror(errno));
  if (child == 0) {
    int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int null = open("/dev/null", O_RDONLY);
    if (fd < 0 || null < 0 || chdir(root_.c_str()) != 0) _exit(126);
    dup2(null, 0);
    dup2(fd, 1);
    dup2(fd, 2);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  // Polled, so that the child is never signalled after it was reaped.
  auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds_);
  int status = 0;
  bool timedOut = false;
  bool killed = false;
  for (;;) {
    const pid_t done = waitpid(child, &status, WNOHANG);
    if (done == child) break;
    if (done < 0 && errno != EINTR) {
      return Fail(std::string("waitpid: ") + std::strerror(errno));
    }
    if (!killed && std::chrono::steady_clock::now() > deadline) {
      if (!timedOut) {
        timedOut = true;
        kill(child, SIGTERM);
        deadline += std::chrono::seconds(kKillGraceSeconds);
      } else {
        killed = true;
        kill(child, SIGKILL);
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (timedOut) {
    return Fail("QEMU did not finish within " +
                std::to_string(timeoutSeconds_) + " s and was stopped");
  }
  if (!WIFEXITED(status)) return Fail("QEMU ended abnormally");
  const int qemuStatus = WEXITSTATUS(status);
  if (qemuStatus == 126 || qemuStatus == 127) {
    // The child's own codes for "not started"; a debug-exit status is odd
    // and both are odd, so look at whether QEMU wrote anything.
    if (!fs::exists(root_ / "serial.out")) {
      return Fail(
          "could not start \"" + args[0] +
          "\" (is qemu-system-x86 installed? BRIMLET_QEMU names another)");
    }
  }

  bool ok = false;
  const std::string serial = ReadWholeFile(root_ / "serial.out", ok);
  std::string_view rest = serial;
  if (!ok || rest.size() < 8 ||
      rest.substr(0, 8) != std::string_view(qemuload::kResultMagic, 8)) {
    return Fail("no results on the serial port (QEMU status " +
                std::to_string(qemuStatus) +
                "; 0 is a triple fault or a stop without the loader)");
  }
  rest.remove_prefix(8);
  bool ended = false;
  bool exited = false;
  std::string loaderLog;
  while (!ended) {
    if (rest.size() < sizeof(qemuload::RecordHead)) {
      return Fail("the results are cut short");
    }
    const std::string_view kind = rest.substr(0, 4);
    const uint32_t length = Get32(rest, 4);
    std::string name(rest.substr(8, qemuload::kNameCapacity));
    name.resize(std::strlen(name.c_str()));
    rest.remove_prefix(sizeof(qemuload::RecordHead));
    if (rest.size() < qemuload::PaddedLength(length)) {
      return Fail("the results are cut short");
    }
    const std::string_view data = rest.substr(0, length);
    rest.remove_prefix(qemuload::PaddedLength(length));
    if (kind == qemuload::kFile) {
      result.files[name] = std::string(data);
    } else if (kind == qemuload::kLog) {
      loaderLog = std::string(data);
    } else if (kind == qemuload::kExit && length == 1) {
      result.exitCode = static_cast<uint8_t>(data[0]);
      exited = true;
    } else if (kind == qemuload::kEnd) {
      ended = true;
    } else {
      return Fail("a result record of unknown kind \"" + std::string(kind) +
                  "\"");
    }
  }
  if (!exited) {
    return Fail("the loader did not run the program:\n" + loaderLog);
  }
  // A call the loader could not serve would have been served by DOS: the
  // run shows nothing about the program then.
  if (!loaderLog.empty()) {
    return Fail("the loader noted:\n" + loaderLog);
  }
  // The debug-exit port carries 7 bits: QEMU ends with 2 x code + 1.
  if (qemuStatus != ((result.exitCode & 0x7F) * 2 + 1)) {
    return Fail("QEMU ended with status " + std::to_string(qemuStatus) +
                " after exit code " + std::to_string(result.exitCode));
  }
  const std::string console = ReadWholeFile(root_ / "console.out", ok);
  if (!ok) return Fail("no console output file");
  result.output = CrLfToLf(console);
  result.rawOutput = console;
  result.ataCommands = ParseAtaTrace(ReadWholeFile(root_ / "ide.trace", ok));
  if (!ok) return Fail("no trace of the IDE ports from QEMU");
  return ::testing::AssertionSuccess();
}

std::string PatternImage(Geometry geometry, uint8_t tag) {
  std::string image(static_cast<size_t>(geometry.Total()) * 512, '\0');
  uint32_t state = 0x2545F491u ^ tag;
  for (int64_t s = 0; s < geometry.Total(); ++s) {
    char* p = &image[static_cast<size_t>(s) * 512];
    for (int i = 0; i < 4; ++i) p[i] = static_cast<char>(s >> (8 * i));
    p[4] = static_cast<char>(tag);
    for (size_t i = 5; i < 512; ++i) {
      state = state * 1664525u + 1013904223u;
      p[i] = static_cast<char>(state >> 24);
    }
  }
  return image;
}

std::string ReadFile(const fs::path& path) {
  bool ok = false;
  return ReadWholeFile(path, ok);
}

bool WriteFile(const fs::path& path, std::string_view bytes) {
  return WriteWholeFile(path, bytes);
}

bool WriteSectors(const fs::path& path, int64_t first, std::string_view bytes) {
  std::fstream out(path, std::ios::binary | std::ios::in | std::ios::out);
  out.seekp(first * 512);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

std::string SectorHash(std::string_view sector) {
  uint32_t sum = 0;
  for (size_t i = 0; i < sector.size(); ++i) {
    sum += static_cast<uint32_t>(i + 1) * static_cast<uint8_t>(sector[i]);
  }
  char text[9];
  std::snprintf(text, sizeof text, "%08X", sum);
  return text;
}

std::vector<int64_t> ChangedSectors(std::string_view before,
                                    std::string_view after) {
  std::vector<int64_t> changed;
  for (size_t at = 0; at < before.size() || at < after.size(); at += 512) {
    if (before.substr(std::min(at, before.size()), 512) !=
        after.substr(std::min(at, after.size()), 512)) {
      changed.push_back(static_cast<int64_t>(at / 512));
    }
  }
  return changed;
}

std::string DdSectors(const fs::path& path, int64_t first, int64_t count) {
  std::string output;
  const std::string out = path.string() + ".dd";
  const int status =
      Shell("dd if='" + path.string() + "' of='" + out +
                "' bs=512 skip=" + std::to_string(first) +
                " count=" + std::to_string(count) + " status=none",
            output);
  bool ok = false;
  std::string bytes = ReadWholeFile(out, ok);
  std::error_code ignored;
  fs::remove(out, ignored);
  if (status != 0 || !ok) {
    ADD_FAILURE() << "dd failed: " << output;
    return {};
  }
  return bytes;
}

int Shell(const std::string& command, std::string& output) {
  output.clear();
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return -1;
  char buffer[4096];
  size_t n = 0;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) {
    output.append(buffer, n);
  }
  const int status = pclose(pipe);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace qemutest

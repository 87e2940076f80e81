// The loader: which machine file a run uses and how it is read. The parse
// and its guard are in machine_file_guard.cc, the keys and their defaults in
// machine_file_schema.cc, the images in machine_file_images.cc.
#include "platform/host/machine_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <utility>

#include "platform/host/file_kind.h"
#include "platform/host/machine_file_guard.h"
#include "platform/host/machine_file_images.h"
#include "platform/host/machine_file_schema.h"

namespace host {

namespace {

namespace fs = std::filesystem;

constexpr const char* kDefaultMachineFile = "brimlet.toml";
constexpr const char* kMachineVariable = "BRIMLET_MACHINE";
constexpr const char* kDiskVariable = "BRIMLET_DISK";
// A machine file is a few dozen lines; anything this big was named by mistake.
constexpr size_t kMaxMachineFileBytes = 1 << 20;

// The whole machine file, or a problem (with errno's words when the file
// itself cannot be read). Only a regular file is read, or /dev/null as an
// empty one: a FIFO or a device could keep the program waiting for ever,
// or be changed by being opened, so it is looked at before it is opened,
// and opened without waiting.
bool ReadWholeFile(const std::string& path, std::string& text, std::string& problem) {
  struct stat info;
  if (stat(path.c_str(), &info) == 0 && !SpecialFileKind(info).empty()) {
    problem = "is " + SpecialFileKind(info) + ", not a machine file";
    return false;
  }
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    problem = std::string("cannot read the machine file: ") + std::strerror(errno);
    return false;
  }
  // It may have been swapped since it was looked at.
  if (fstat(fd, &info) != 0 || !SpecialFileKind(info).empty()) {
    close(fd);
    problem = "is " + SpecialFileKind(info) + ", not a machine file";
    return false;
  }
  char buffer[4096];
  for (;;) {
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got == 0) break;
    if (got < 0) {
      if (errno == EINTR) continue;
      problem = std::string("cannot read the machine file: ") + std::strerror(errno);
      close(fd);
      return false;
    }
    text.append(buffer, static_cast<size_t>(got));
    if (text.size() > kMaxMachineFileBytes) {
      problem = "is larger than 1 MiB, too big for a machine file";
      close(fd);
      return false;
    }
  }
  close(fd);
  return true;
}

// Messages quote what the file holds (toml++ what it saw, line end and
// all; the loader a value or a path), and TOML escapes can put any control
// character there: written out, they keep the message on its one line.
std::string OneLine(std::string_view text) {
  std::string line;
  for (const char c : text) {
    if (c == '\n') {
      line += "\\n";
    } else if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
      constexpr char kHex[] = "0123456789ABCDEF";
      line += "\\x";
      line += kHex[(c >> 4) & 0xF];
      line += kHex[c & 0xF];
    } else {
      line += c;
    }
  }
  return line;
}

}  // namespace

std::string MachineFileError::Message() const {
  if (line > 0) return OneLine(file + ":" + std::to_string(line) + ": " + problem);
  return OneLine(file + ": " + problem);
}

bool LoadMachineFile(const std::string& path, pc::MachineConfig& config, MachineFileError& error) {
  error = MachineFileError{path, 0, ""};
  config = pc::MachineConfig{};
  std::string text;
  toml::table root;
  if (!ReadWholeFile(path, text, error.problem) || !ParseMachineText(text, path, root, error)) {
    return false;
  }
  config.sourceFile = path;
  return ReadMachine(root, fs::path(path).parent_path(), config, error);
}

namespace {

// BRIMLET_DISK=image: a plain DOS PC with that image as BIOS disk 1, for
// a quick look at an image without writing a machine file.
bool QuickMachine(const std::string& image, pc::MachineConfig& config, MachineFileError& error) {
  error.file = kDiskVariable;
  error.line = 0;
  pc::BiosDiskConfig disk;
  disk.image = ImagePath({}, image);
  if (std::string problem; !MeasureImage(disk.image, disk.imageBytes, problem)) {
    error.problem = disk.image + problem;
    return false;
  }
  DeriveGeometry(disk, {});
  config = pc::MachineConfig{};
  config.biosDisks.push_back(std::move(disk));
  return true;
}

}  // namespace

bool LoadMachine(pc::MachineConfig& config, MachineFileError& error) {
  const char* named = std::getenv(kMachineVariable);
  const char* quick = std::getenv(kDiskVariable);
  if (quick != nullptr && *quick != '\0') {
    if (named != nullptr && *named != '\0') {
      error.file = kDiskVariable;
      error.line = 0;
      error.problem =
          std::string("set either ") + kDiskVariable + " or " + kMachineVariable + ", not both";
      return false;
    }
    return QuickMachine(quick, config, error);
  }
  if (named != nullptr && *named != '\0') {
    if (LoadMachineFile(named, config, error)) return true;
    // The file itself could not be read: say where its name came from.
    if (error.line == 0) error.problem += std::string(" (named by ") + kMachineVariable + ")";
    return false;
  }
  std::error_code ignored;
  if (!fs::exists(fs::symlink_status(kDefaultMachineFile, ignored))) {
    config = pc::MachineConfig{};
    return true;
  }
  return LoadMachineFile(kDefaultMachineFile, config, error);
}

}  // namespace host

#include "app/host/host_entry.h"

#include <cstdint>
#include <utility>

#include "app/entry.h"
#include "disk/disk_info.h"
#include "disk/open_disk.h"
#include "frame/os_check.h"
#include "frame/watchdog.h"

namespace app {

std::string_view ProgramVersion() { return kVersion; }

void RunProgram() { ProgramEntry(); }

namespace {

// A value as one field: as it is when it has no blank, quote or backslash,
// else in double quotes with those two escaped.
std::string Field(std::string_view key, std::string_view value) {
  bool plain = !value.empty();
  for (const char c : value) {
    if (c == ' ' || c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20) plain = false;
  }
  std::string out(key);
  out += '=';
  if (plain) return out.append(value);
  out += '"';
  for (const char c : value) {
    if (c == '"' || c == '\\') out += '\\';
    out += static_cast<unsigned char>(c) < 0x20 ? '?' : c;
  }
  return out += '"';
}

std::string Chs(int64_t c, int64_t h, int64_t s) {
  return std::to_string(c) + "/" + std::to_string(h) + "/" + std::to_string(s);
}

// A fixed-length text of the disk record without its padding blanks.
std::string Trimmed(const char* text, size_t size) {
  std::string out(text, size);
  const size_t end = out.find_last_not_of(' ');
  return end == std::string::npos ? "" : out.substr(0, end + 1);
}

// The words the core printed, on one line.
std::string OneLine(const std::string& printed) {
  std::string out;
  for (const char c : printed) {
    if (c == '\n' || c == '\r') {
      if (!out.empty() && out.back() != ' ') out += ' ';
    } else {
      out += c;
    }
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

}  // namespace

bool DiskLister::CheckSystem(std::string& problem) {
  frame::WatchdogArm();
  frame::SystemText dosText, windowsText;
  std::string printed;
  if (!quietly_([&] { return frame::CheckOperatingSystem(dosText, windowsText); }, printed)) {
    problem = OneLine(printed);
    return false;
  }
  windowsText_ = std::string_view(windowsText);
  return true;
}

std::string DiskLister::Describe(std::string_view designator, const std::string& image) const {
  std::string line = Field("disk", designator) + " " + Field("image", image);
  disk::DiskDescription description;
  const int16_t number = disk::ParseDiskDesignator(designator, description);
  disk::DiskInfo info;
  std::string printed;
  if (!quietly_([&] { return disk::OpenDisk(number, windowsText_, info); }, printed)) {
    return line + " " + Field("error", OneLine(printed));
  }
  if (disk::IsBiosDisk(info.diskNumber)) {
    line += " bios=" + Chs(info.biosCylinders, info.biosHeads, info.biosSectors);
  }
  line += " geometry=" + Chs(info.cylinders, info.heads, info.sectors);
  // The size the tools check addresses against, for every kind of disk. The
  // disk's own count, larger where the working geometry leaves sectors
  // over, is reported= apart; how far a dump's run goes, dump_sectors=.
  line += " sectors=" + std::to_string(disk::WorkingSectors(info));
  const std::string dumpSectors = " dump_sectors=" + std::to_string(disk::DumpSectors(info));
  if (disk::IsBiosDisk(info.diskNumber)) {
    line += std::string(" extensions=") + (info.hasExtensions ? "yes" : "no");
    if (info.hasExtensions && info.totalSectors != 0)
      line += " reported=" + std::to_string(info.totalSectors);
    return line + dumpSectors;
  }
  line += " reported=" + std::to_string(info.totalSectors) + dumpSectors;
  line += " " + Field("model", Trimmed(info.modelName, sizeof info.modelName));
  line += " " + Field("serial", Trimmed(info.serialNumber, sizeof info.serialNumber));
  line += std::string(" addressing=") + (info.useLba ? (info.lba48 ? "lba48" : "lba") : "chs");
  line += " multiple=" + std::to_string(info.multipleSectors);
  line += " max_multiple=" + std::to_string(info.maxMultipleSectors);
  return line;
}

}  // namespace app

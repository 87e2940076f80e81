#include "tools/dump/dump.h"

#include <algorithm>

#include "disk/disk_info.h"
#include "disk/read.h"
#include "frame/output.h"
#include "frame/text.h"
#include "platform/platform.h"
#include "tools/common/address.h"
#include "tools/common/copyright.h"
#include "tools/common/opening.h"
#include "tools/common/scratch.h"
#include "tools/dump/header.h"
#include "tools/dump/map_dump.h"

namespace tools::dump {
// A table and a loop: in BRIMLET.COM a call per line costs four times the
// bytes of a table row.
void PrintUsageLines() {
  static constexpr std::string_view kLines[] = {
      "",
      "Usage: Brimlet Tolvask <disknumber> <cylinder> <head> <sector>",
      "               <no of sectors> [+]<filename> [noheader] [backwards]",
      "               [bad00 | badf6]",
      "",
  };
  for (const std::string_view line : kLines) frame::PrintLine(line);
}

namespace {

constexpr int16_t kPositionalWords = 6;

void PrintUsage(std::string_view version) {
  frame::Text<160> line("Tolvask, version ");
  line.Append(version).Append(".");
  frame::PrintLine("");
  frame::PrintLine(line);
  frame::PrintLine(kCopyright);
  PrintUsageLines();
  frame::PrintLine("Writes the sectors to <filename>. Use +<filename> for append.");
  frame::PrintLine("");
  frame::PrintLine("Returns 0 if the sectors are read without errors.");
  frame::PrintLine("");
  frame::PrintLine("Option 'bad00' or 'badf6' writes ascii 0 or hex F6 for sectors");
  frame::PrintLine("that cannot be read.");
  frame::PrintLine("");
  frame::PrintLine("The output file can be viewed with the Windows 95/98");
  frame::PrintLine("'edit /64 <filename>' command. Disks are numbered from 1.");
}

// Where the dump is written, and what it has met so far.
struct DumpFile {
  platform::FileHandle file = platform::kNoFile;
  platform::FileOffset base = 0;
  bool withHeader = true;
};

// Byte offset of the sector k places after the first.
platform::FileOffset PlaceOf(const DumpFile& out, int32_t k) {
  return out.base +
         disk::kSectorSize * static_cast<platform::FileOffset>(k + (out.withHeader ? 1 : 0));
}

// Static: the DOS build's segment has no room for it on the stack.
char mapName[162];

// The value of BRIMLET_MAPFILE; empty when it is not set. One too long to
// keep comes back as its first characters, longer than any map name the
// dump takes, which it then refuses: never a dump without the map asked for.
std::string_view MapName() {
  uint16_t length = 0;
  if (!platform::GetEnvironment(kMapVariable, mapName, sizeof mapName, length)) {
    return length > sizeof mapName ? std::string_view(mapName, sizeof mapName) : std::string_view();
  }
  return std::string_view(mapName, length);
}

// What tells this disk from another of its size: an IDE drive's model and
// serial, as IDENTIFY gives them, blanks cut off; a BIOS disk's image or
// device, where the machine knows it.
frame::Text<64> identity;
std::string_view Trimmed(const char* text, uint16_t size) {
  uint16_t from = 0;
  while (from < size && (text[from] == ' ' || text[from] == '\0')) ++from;
  while (size > from && (text[size - 1] == ' ' || text[size - 1] == '\0')) --size;
  return std::string_view(text + from, size - from);
}
std::string_view IdentityOf(const disk::DiskInfo& disk) {
  identity.Clear();
  if (disk::IsBiosDisk(disk.diskNumber)) return platform::BiosDiskIdentity(disk.diskNumber);
  identity += Trimmed(disk.modelName, sizeof disk.modelName);
  identity += '/';
  identity += Trimmed(disk.serialNumber, sizeof disk.serialNumber);
  return identity.size() > 1 ? identity.view() : std::string_view();
}

}  // namespace

void FillerBlock(uint8_t (&block)[disk::kSectorSize], Filler filler, int32_t sector) {
  if (filler != Filler::kText) {
    for (uint8_t& b : block) b = filler == Filler::kZeros ? 0x00 : 0xF6;
    return;
  }
  frame::Text<48> text("Tolvask message: Error sector");
  AppendSigned(text, sector);
  for (uint16_t i = 0; i < disk::kSectorSize; ++i) {
    block[i] = static_cast<uint8_t>(i < text.size() ? text[i] : ' ');
  }
}

namespace {

// A dump region ending past the largest file offset would wrap around and
// overwrite the start of the file. That is 4 GB on DOS, whose file offsets
// are 32 bits; the host's reach far beyond any run.
bool FitsInFile(const DumpFile& out, int32_t n) {
  if (n <= 0) return true;
  const uint64_t blocks = static_cast<uint64_t>(n) + (out.withHeader ? 1 : 0);
  // No overflow: the host's largest offset is 2^63 - 1, a run's blocks far
  // fewer than 2^55.
  return out.base + blocks * disk::kSectorSize <= platform::kMaxFileOffset;
}

int16_t OpenFailed(DumpFile& out, std::string_view name) {
  if (out.file != platform::kNoFile) platform::FileClose(out.file);
  frame::PrintLine("The output file cannot be opened.");
  platform::ExplainRefusal(platform::Refusal::kOutputFile, 0, name);
  return 1;
}

// The output file cannot take what the dump writes: stop with what was
// written so far left in it.
int16_t WriteFailed(DumpFile& out) {
  platform::FileClose(out.file);
  frame::PrintLine("Error writing the output file.");
  return 1;
}

}  // namespace

int16_t Tolvask(frame::WordList& words, int16_t count, std::string_view version) {
  const bool noHeader = frame::DropWord(words, "NOHEADER", count);
  const bool badF6 = frame::DropWord(words, "BADF6", count);
  // With both filler words given, BAD00 stays and spoils the count.
  const bool bad00 = !badF6 && frame::DropWord(words, "BAD00", count);
  const bool backwards = frame::DropWord(words, "BACKWARDS", count);
  if (count != kPositionalWords) {
    PrintUsage(version);
    return 2;
  }

  std::string_view name = words.Typed(6);
  const bool append = name.starts_with('+');
  if (append) name.remove_prefix(1);
  if (!platform::ReserveOutput(name)) {
    frame::PrintLine("The output file cannot be opened.");
    return 1;
  }

  OpenedDisk opened;
  if (OpenToolDisk(words, {2, 3, 4, 5}, NumberTest::kAfterOpening, opened) != Opening::kOpen) {
    return 1;
  }
  const disk::DiskInfo& disk = opened.disk;
  const int32_t cylinder = frame::NumberValue(words[2]);
  const int32_t head = frame::NumberValue(words[3]);
  const int32_t sector = frame::NumberValue(words[4]);
  const int32_t n = frame::NumberValue(words[5]);
  bool ok = true;
  const int64_t start = CheckAddress(disk, cylinder, head, sector, ok);

  // The start is checked in the working geometry; the run may go on past
  // it to the end of a disk that reports its size. Sector numbers are
  // 32-bit signed from here on: a disk reported larger ends, for the dump,
  // where they do. The start is one of them even when the run is empty, as
  // the header names it.
  const int64_t end = disk::DumpSectors(disk);
  if (start + n > end || start >= disk::kSectorReach) {
    frame::PrintLine("Past end of disk.");
    NoteRefusedSector(disk, std::max(start, end), end);
    ok = false;
  }
  // With a map the dump may resume: its output is then to exist.
  const std::string_view map = n > 0 ? MapName() : std::string_view();
  const bool resuming = !map.empty() && MapExists(map);
  if (!append && !resuming && platform::FileExists(name)) {
    frame::PrintLine("File already exists.");
    platform::ExplainRefusal(platform::Refusal::kFileExists, 0, name);
    ok = false;
  }
  // DOS takes 8.3 names only; the host any path it can open.
  if (const uint16_t longest = platform::MaxFileNameLength(); name.size() > longest) {
    frame::Text<48> line("Max. ");
    frame::AppendDecimal(line, longest);
    line.Append(" characters in file name.");
    frame::PrintLine(line);
    ok = false;
  }
  if (!ok) return 1;

  // Static, as every large buffer: the DOS build has one 64 KiB segment.
  static HeaderText header;
  BuildHeaderStart(header,
                   {opened.dosText, opened.windowsText, disk.diskNumber, words[1], disk.cylinders,
                    disk.heads, disk.sectors, cylinder, head, sector, static_cast<int32_t>(start)});

  const Filler filler = bad00 ? Filler::kZeros : badF6 ? Filler::kF6 : Filler::kText;
  if (!map.empty()) {
    // A map's run is written at its own places: past the largest file
    // offset they would wrap around onto its start.
    DumpFile whole;
    whole.withHeader = !noHeader;
    if (!append && !FitsInFile(whole, n)) {
      frame::PrintLine("The output file cannot grow beyond 4 GB.");
      return 1;
    }
    MapDumpRun run{};
    run.mapName = map;
    run.output = name;
    run.append = append;
    run.disk = &disk;
    run.end = end;
    DumpDescription& d = run.description;
    d.disk = words[1];
    d.totalSectors = disk.totalSectors;
    d.cylinders = disk.cylinders;
    d.heads = disk.heads;
    d.sectors = disk.sectors;
    d.identity = IdentityOf(disk);
    d.cylinder = cylinder;
    d.head = head;
    d.sector = sector;
    d.count = n;
    d.header = !noHeader;
    d.filler = filler;
    d.output = name;
    run.header = &header;
    run.first = static_cast<int32_t>(start);
    run.count = n;
    run.backwards = backwards;
    // "BM 1.6" names the program as brimlet 1.6.
    frame::Text<24> maker("brimlet ");
    maker += version.starts_with("BM ") ? version.substr(3) : version;
    run.maker = maker;
    return DumpWithMap(run);
  }

  DumpFile out;
  out.withHeader = !noHeader;
  // Appending needs the old length before the size check; a new file is
  // made only after it, and only where no file is: between the check
  // above and here another program may have made one.
  const bool toOldFile = append && platform::FileExists(name);
  if (toOldFile) {
    out.file = platform::FileOpen(name, platform::FileMode::kReadWrite);
    if (out.file == platform::kNoFile || !platform::FileLength(out.file, out.base)) {
      return OpenFailed(out, name);
    }
  }
  if (!FitsInFile(out, n)) {
    if (out.file != platform::kNoFile) platform::FileClose(out.file);
    frame::PrintLine("The output file cannot grow beyond 4 GB.");
    return 1;
  }
  if (!toOldFile) {
    out.file = platform::FileOpen(name, platform::FileMode::kCreate);
    if (out.file == platform::kNoFile) return OpenFailed(out, name);
  }

  uint8_t(&block)[disk::kSectorSize] = scratch[0];
  int32_t firstError = -1;
  int32_t lastError = -1;
  const int32_t first = static_cast<int32_t>(start);
  platform::DumpStarting(first, n, backwards);
  for (int32_t k = 0; k < n; ++k) {
    // The run may end at 2^31 itself: first + n would overflow.
    const int32_t s = backwards ? first + (n - 1 - k) : first + k;
    // No zero fill first: a read that succeeds brings all 512 bytes and a
    // failed one is replaced by its filler, so it would never show, and
    // it costs a few per cent of a long dump.
    const bool read = backwards ? disk::ReadSectorDirect(disk, end, s, block)
                                : disk::ReadSector(disk, end, s, block);
    if (!read) {
      if (firstError == -1) firstError = s;
      lastError = s;
      FillerBlock(block, filler, s);
    }
    platform::SectorDumped(s, read);
    if (!platform::FileWrite(out.file, PlaceOf(out, s - first), block, disk::kSectorSize)) {
      return WriteFailed(out);
    }
    platform::ShowProgress(static_cast<uint32_t>(k + 1), static_cast<uint32_t>(n));
  }

  CompleteHeader(header, n, backwards, firstError, lastError);
  if (!noHeader) {
    header.PadTo(kHeaderSize);
    if (!platform::FileWrite(out.file, out.base, header.data(), kHeaderSize)) {
      return WriteFailed(out);
    }
  }
  // Closing is where the host writes out what it gathered: a failure here
  // is as real as a failed write.
  if (!platform::FileClose(out.file)) {
    frame::PrintLine("Error writing the output file.");
    return 1;
  }
  if (firstError != -1) {
    frame::PrintLine("Some sectors could not be read.");
    return 1;
  }
  frame::PrintLine("OK");
  return 0;
}

}  // namespace tools::dump

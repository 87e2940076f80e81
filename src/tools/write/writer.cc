#include "tools/write/writer.h"

#include "disk/disk_info.h"
#include "disk/read.h"
#include "disk/windows.h"
#include "frame/output.h"
#include "frame/text.h"
#include "platform/platform.h"
#include "tools/common/address.h"
#include "tools/common/block_file.h"
#include "tools/common/boot_signature.h"
#include "tools/common/copyright.h"
#include "tools/common/opening.h"
#include "tools/common/scratch.h"
#include "tools/common/write_back.h"
#include "tools/write/sector_hash.h"

namespace tools::write {
namespace {

constexpr int16_t kPositionalWords = 7;

void PrintUsage(std::string_view version) {
  frame::Text<160> line("Brimlet, version ");
  line.Append(version).Append(".   ").Append(kCopyright);
  frame::PrintLine("");
  frame::PrintLine(line);
  frame::PrintLine("");
  frame::PrintLine("Usage: Brimlet <disknumber> <cylinder> <head> <sector> <filename>");
  frame::PrintLine("               <cylinders> <hash> [checkfile <checkfilename>] [force]");
  frame::PrintLine("");
  frame::PrintLine("Writes the content of the file <filename> to the sector.");
  frame::PrintLine("Returns 0 if the sector is written.");
  frame::PrintLine("");
  frame::PrintLine("The file must be 512 bytes long. <cylinders> is the number of");
  frame::PrintLine("cylinders on the disk.");
  frame::PrintLine("");
  frame::PrintLine("If the ascii value of byte no. n is called a(n), the hash value used");
  frame::PrintLine("is 1 * a(1)+ 2 * a(2) + ... + 512 * a(512). The result is written");
  frame::PrintLine("as an 8 digit hexadecimal number. The hash value of a 512 bytes file");
  frame::PrintLine("can be printed with the command: Brimlet gethash <filename>");
  frame::PrintLine("");
  frame::PrintLine("If checkfile is used, hash can be entered as 00000000");
  frame::PrintLine("and the current sector content must match <checkfilename>.");
  frame::PrintLine("If force is used, hash can be entered as 00000000.");
  frame::PrintLine("");
  frame::PrintLine("Special <filename> values: !zero for ascii 0 characters, !f6 for");
  frame::PrintLine("ascii 246 characters. Other keywords: 'loop' puts infinite loop code");
  frame::PrintLine("in the first 2 bytes. 'signature' puts hex 55, AA in the last 2 bytes.");
}

using Block = uint8_t[disk::kSectorSize];

// What LOOP puts in the first two bytes: jmp $, the jump to itself.
constexpr uint8_t kJumpToItself[2] = {0xEB, 0xFE};

// The placeholder hash that, with a check file or FORCE, stands for "any".
constexpr std::string_view kAnyHash = "00000000";

bool SameBlock(const Block& a, const Block& b) {
  for (uint16_t i = 0; i < disk::kSectorSize; ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

}  // namespace

int16_t Brimlet(frame::WordList& words, int16_t count, std::string_view version) {
  // GETHASH <file> is the whole command line or it is no sub-command.
  frame::Word fileName;
  if (count == 2 && frame::DropWordPair(words, "GETHASH", count, fileName)) {
    return GetHash(fileName);
  }

  frame::Word checkName;
  const bool hasCheckFile = frame::DropWordPair(words, "CHECKFILE", count, checkName);
  const bool force = frame::DropWord(words, "FORCE", count);
  const bool signature = frame::DropWord(words, "SIGNATURE", count);
  const bool loop = frame::DropWord(words, "LOOP", count);
  if (count != kPositionalWords) {
    PrintUsage(version);
    return 2;
  }

  // Word 7, the hash, is text.
  OpenedDisk opened;
  if (OpenToolDisk(words, {2, 3, 4, 6}, NumberTest::kAfterOpening, opened) != Opening::kOpen) {
    return 1;
  }
  const disk::DiskInfo& disk = opened.disk;
  const int32_t cylinder = frame::NumberValue(words[2]);
  const int32_t head = frame::NumberValue(words[3]);
  const int32_t sector = frame::NumberValue(words[4]);
  const int32_t confirmation = frame::NumberValue(words[6]);
  const std::string_view hash = words[7];
  const frame::Word source = words.At(5);

  Block& content = scratch[0];
  Block& present = scratch[1];
  Block& check = scratch[2];
  for (uint16_t i = 0; i < disk::kSectorSize; ++i) content[i] = present[i] = check[i] = 0;

  bool ok = true;
  const int64_t start = CheckAddress(disk, cylinder, head, sector, ok);
  if (confirmation != disk.cylinders) {
    frame::PrintLine("Cylinders not correct.");
    platform::ExplainRefusal(platform::Refusal::kCylinders, 0, {});
    ok = false;
  }
  // A sector past what a sector number holds is past the end for the
  // writer: cut to 32 bits it would name another one.
  if (const int64_t reachable = disk::ReachableSectors(disk); start + 1 > reachable) {
    frame::PrintLine("Past end of disk.");
    NoteRefusedSector(disk, start, reachable);
    ok = false;
  }
  const bool zeroSource = source.upper == "!ZERO";
  const bool f6Source = source.upper == "!F6";
  if (f6Source) {
    for (uint8_t& b : content) b = 0xF6;
  } else if (!zeroSource && !platform::FileExists(source.typed)) {
    frame::PrintLine("File not found.");
    ok = false;
  }
  if (hasCheckFile && !BlockFileReadOk(ReadBlockFile(checkName.typed, check), checkName.typed,
                                       {"Check file not found.", "Check file not 512 bytes.",
                                        "Check file cannot be read."})) {
    ok = false;
  }
  if (!ok) return 1;

  // Under Windows the drive stays locked from before the sector is read for
  // the guard until after it is written, so that the content the guard
  // accepted is the content overwritten.
  disk::VolumeLock lock(disk.diskNumber, opened.windowsText);
  // "File not found." here: it was there a moment ago, and another program
  // took it away.
  if (!zeroSource && !f6Source &&
      !BlockFileReadOk(ReadBlockFile(source.typed, content), source.typed,
                       {"File not found.", "File not 512 bytes long.", "File cannot be read."})) {
    ok = false;
  }
  const int32_t target = static_cast<int32_t>(start);
  const bool didRead = hasCheckFile || !force || hash != kAnyHash;
  if (didRead && !disk::ReadSector(disk, target, present)) {
    frame::PrintLine("Sector could not be read.");
    return 1;
  }
  if (hasCheckFile && !SameBlock(check, present)) {
    frame::PrintLine("Check file does not match.");
    ok = false;
  }
  const bool hashOk =
      (didRead && SectorHash(present) == hash) || (hash == kAnyHash && (hasCheckFile || force));
  if (!hashOk) {
    frame::PrintLine("Hash value not correct.");
    platform::ExplainRefusal(platform::Refusal::kHash, 0, words.Typed(7));
    ok = false;
  }
  if (!ok) return 1;

  if (signature) {
    content[kBootSignatureOffset] = kBootSignature[0];
    content[kBootSignatureOffset + 1] = kBootSignature[1];
  }
  if (loop) {
    content[0] = kJumpToItself[0];
    content[1] = kJumpToItself[1];
  }
  return WriteBack(disk, target, content, lock);
}

}  // namespace tools::write

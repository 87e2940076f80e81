// The sector writer checked with tools nobody here wrote: a FAT volume made
// by mkfs.fat and filled by mcopy, whose file then reads back through mtype
// and passes fsck.fat; a partition table made by sfdisk, wiped and put back;
// dd to take sectors out, cmp to compare.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "support/disk_bytes.h"
#include "support/run_program.h"
#include "support/shell.h"

namespace {

namespace fs = std::filesystem;
using testing_disk::kSectorBytes;
using testing_run::Result;
using testing_run::RunBrimlet;
using testing_run::TempDir;

// The emulated BIOS derives 16 heads and 63 sectors from the image size:
// 6048 sectors are 6 cylinders.
constexpr int kHeads = 16, kSectors = 63, kCylinders = 6;
constexpr int kTotal = kCylinders * kHeads * kSectors;

using testing_shell::Shell;

// Runs `command` with sh in `dir`; mtools skip their own geometry check.
Shell Sh(const TempDir& dir, const std::string& command) {
  return testing_shell::Sh(dir, "export MTOOLS_SKIP_CHECK=1 && " + command);
}

struct Chs {
  std::string c, h, s;
};
Chs ChsOf(size_t lba) {
  return {std::to_string(lba / (kHeads * kSectors)), std::to_string(lba / kSectors % kHeads),
          std::to_string(lba % kSectors + 1)};
}

Result Brimlet(const TempDir& dir, const std::vector<std::string>& args) {
  return RunBrimlet(args, {.cwd = dir.path(), .env = {{"BRIMLET_DISK", "disk.img"}}});
}

// The hash the writer wants, as GETHASH gives it for a file dd took out.
std::string HashOfSector(const TempDir& dir, size_t lba) {
  const Shell dd =
      Sh(dir, "dd if=disk.img of=present.bin bs=512 count=1 skip=" + std::to_string(lba) +
                  " status=none");
  EXPECT_EQ(dd.exitCode, 0) << dd.out;
  const Result r = Brimlet(dir, {"gethash", "present.bin"});
  EXPECT_EQ(r.exitCode, 0) << r.out;
  return r.out.substr(0, 8);
}

TEST(WriterPeer, RewritesOneSectorOfAFileOnAFatVolume) {
  TempDir dir;
  // A filler file first, so that the note lies beyond the first cylinder.
  std::string note, newNote;
  for (size_t i = 0; i < kSectorBytes; ++i) {
    note += static_cast<char>('A' + i % 26);
    newNote += static_cast<char>('a' + (i * 7) % 26);
  }
  dir.Write("FILLER.BIN", std::string(600 * 1024, 'f'));
  dir.Write("NOTE.TXT", note);
  dir.Write("new.txt", newNote);
  Shell sh = Sh(dir, "mkfs.fat -C -n PEERTEST disk.img " + std::to_string(kTotal / 2) +
                         " && mcopy -i disk.img FILLER.BIN NOTE.TXT ::");
  ASSERT_EQ(sh.exitCode, 0) << sh.out;
  const std::string before = dir.Read("disk.img");
  ASSERT_EQ(before.size(), kTotal * kSectorBytes);
  const size_t at = before.find(note);
  ASSERT_NE(at, std::string::npos);
  ASSERT_EQ(at % kSectorBytes, 0u);
  const size_t lba = at / kSectorBytes;
  ASSERT_GE(lba, static_cast<size_t>(kHeads * kSectors));

  const Chs chs = ChsOf(lba);
  const Result r = Brimlet(dir, {"1", chs.c, chs.h, chs.s, "new.txt", std::to_string(kCylinders),
                                 HashOfSector(dir, lba)});
  EXPECT_EQ(r.out, "OK\n");
  EXPECT_EQ(r.exitCode, 0);

  sh = Sh(dir, "mtype -i disk.img ::NOTE.TXT");
  EXPECT_EQ(sh.exitCode, 0);
  EXPECT_TRUE(sh.out == newNote) << sh.out;
  sh = Sh(dir, "fsck.fat -n disk.img");
  EXPECT_EQ(sh.exitCode, 0) << sh.out;
  // Byte offsets, from 1, of every byte that differs: all in the sector.
  dir.Write("before.img", before);
  sh = Sh(dir, "cmp -l before.img disk.img | awk '{print $1}' | sort -n | sed -n '1p;$p'");
  EXPECT_EQ(sh.out, std::to_string(at + 1) + "\n" + std::to_string(at + kSectorBytes) + "\n");
}

TEST(WriterPeer, WipesAPartitionTableAndPutsItBack) {
  TempDir dir;
  Shell sh = Sh(dir, "truncate -s " + std::to_string(kTotal * kSectorBytes) +
                         " disk.img && "
                         "echo 'start=63, size=4000, type=c' | sfdisk -q disk.img && "
                         "sfdisk -d disk.img > table.txt && "
                         "dd if=disk.img of=mbr.bin bs=512 count=1 status=none && "
                         "head -c 510 /dev/zero > empty.bin && printf '\\125\\252' >> empty.bin");
  ASSERT_EQ(sh.exitCode, 0) << sh.out;
  const std::string before = dir.Read("disk.img");
  const std::string cyl = std::to_string(kCylinders);

  // An empty table that still carries its signature.
  Result r = Brimlet(dir, {"1", "0", "0", "1", "!zero", cyl, HashOfSector(dir, 0), "signature"});
  EXPECT_EQ(r.out, "OK\n");
  sh = Sh(dir, "dd if=disk.img bs=512 count=1 status=none | cmp - empty.bin");
  EXPECT_EQ(sh.exitCode, 0) << sh.out;
  sh = Sh(dir, "sfdisk -d disk.img");
  EXPECT_EQ(sh.exitCode, 0) << sh.out;
  EXPECT_NE(sh.out.find("label: dos"), std::string::npos) << sh.out;
  EXPECT_EQ(sh.out.find("disk.img1"), std::string::npos) << sh.out;

  // A wrong check file refuses, the right one puts the table back.
  r = Brimlet(dir, {"1", "0", "0", "1", "mbr.bin", cyl, "00000000", "checkfile", "mbr.bin"});
  EXPECT_EQ(r.out, "Check file does not match.\n");
  r = Brimlet(dir, {"1", "0", "0", "1", "mbr.bin", cyl, "00000000", "checkfile", "empty.bin"});
  EXPECT_EQ(r.out, "OK\n");
  sh = Sh(dir, "sfdisk -d disk.img | cmp - table.txt");
  EXPECT_EQ(sh.exitCode, 0) << sh.out;
  dir.Write("before.img", before);
  sh = Sh(dir, "cmp before.img disk.img");
  EXPECT_EQ(sh.exitCode, 0) << sh.out;
}

}  // namespace

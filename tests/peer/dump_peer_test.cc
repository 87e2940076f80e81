// TOLVASK's files checked with tools nobody here wrote: a disk made by
// sfdisk and mkfs.fat, dumped, and the dump compared by cmp and dd and read
// back by sfdisk, fsck.fat and mtools.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/run_program.h"
#include "support/shell.h"

namespace {

using testing_run::Result;
using testing_run::RunBrimlet;
using testing_run::TempDir;

// 20 cylinders, 16 heads, 63 sectors; one FAT16 partition from sector 63.
constexpr int kTotal = 20 * 16 * 63;
constexpr int kPartitionStart = 63;
// The partition runs to the end of the disk: 20160 - 63 = 20097 sectors.
constexpr int kPartitionSectors = kTotal - kPartitionStart;
const char kHello[] = "Hello from the peer disk.\r\n";

using testing_run::Words;
using testing_shell::Sh;
using testing_shell::Shell;

// The disk identifier and the partition lines of `sfdisk --dump`, without
// the device name.
std::string Partitions(const TempDir& dir, const std::string& file) {
  // sfdisk names partitions after the image, as in disk.img1, so sed cuts everything up to the
  // first colon. Only then can dumps of differently named files compare equal.
  const Shell s = Sh(dir, "sfdisk --dump " + file + " | grep -E '^(label-id:|" + file +
                              "[0-9])' | sed 's/^[^:]*: *//'");
  return s.exitCode == 0 ? s.out : "sfdisk failed: " + s.out;
}

// Builds the partitioned disk anew for each test, since gtest constructs a fresh fixture every
// time; no test sees files left by another.
class DumpPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    // The && chain stops at the first failing tool. mkfs.fat takes its offset in sectors but its
    // size in 1024-byte blocks, hence the division: 20097 / 2 = 10048, which leaves the last
    // sector outside the file system. mcopy wants the offset in bytes, 63 * 512 = 32256.
    const std::string make =
        "truncate -s " + std::to_string(kTotal * 512) +
        " disk.img && "
        "printf 'label: dos\\nlabel-id: 0x50454552\\nstart=63, type=6, bootable\\n'"
        " | sfdisk --quiet disk.img && "
        "mkfs.fat -F 16 -n PEER -i 0BADCAFE -h 63 -g 16/63 --offset 63 disk.img " +
        std::to_string(kPartitionSectors / 2) +
        " >/dev/null && "
        "mcopy -i disk.img@@" +
        std::to_string(kPartitionStart * 512) + " HELLO.TXT ::HELLO.TXT";
    // Must exist before the command runs, because mcopy reads it.
    dir_.Write("HELLO.TXT", kHello);
    const Shell s = Sh(dir_, make);
    ASSERT_EQ(s.exitCode, 0) << s.out;
    // The geometry has to multiply out to kTotal, or the cylinder, head and sector numbers in the
    // tests would name other sectors.
    dir_.Write("brimlet.toml",
               "[[bios_disk]]\nimage = \"disk.img\"\ncylinders = 20\nheads = 16\nsectors = 63\n");
  }

  Result Dump(const std::string& line) const {
    return RunBrimlet(Words("tolvask " + line), {.cwd = dir_.path()});
  }

  TempDir dir_;
};

TEST_F(DumpPeer, TheWholeDiskComesOutAsDdReadsIt) {
  for (const char* options : {"noheader", "noheader backwards", "", "backwards"}) {
    SCOPED_TRACE(options);
    // The name is reused, so a dump left by the previous pass must not satisfy the comparison.
    Sh(dir_, "rm -f all.bin");
    const Result r = Dump("1 0 0 1 " + std::to_string(kTotal) + " all.bin " + options);
    ASSERT_EQ(r.out, "OK\n");
    // Without noheader, 512 header bytes precede the data; cmp skips them in all.bin only, and the
    // expected size grows from 10321920 to 10322432.
    const int skip = std::string(options).starts_with("noheader") ? 0 : 512;
    const Shell same =
        Sh(dir_, "dd if=disk.img bs=512 status=none | cmp -i " + std::to_string(skip) +
                     ":0 all.bin - && "
                     "test $(stat -c %s all.bin) -eq " +
                     std::to_string(kTotal * 512 + skip));
    EXPECT_EQ(same.exitCode, 0) << same.out;
  }
  // The partition table read back from a dump of sector 0 alone.
  ASSERT_EQ(Dump("noheader 1 0 0 1 1 mbr.bin").out, "OK\n");
  EXPECT_EQ(Partitions(dir_, "mbr.bin"), Partitions(dir_, "disk.img"));
  // Two empty or equally failed listings would also compare equal, so the start sector must really
  // appear.
  EXPECT_NE(Partitions(dir_, "mbr.bin").find("start=          63"), std::string::npos);
}

TEST_F(DumpPeer, ADumpOfThePartitionIsItsFileSystem) {
  // Cylinder 0, head 1, sector 1 is sector 63, the FAT boot sector.
  for (const char* options : {"", "backwards"}) {
    SCOPED_TRACE(options);
    Sh(dir_, "rm -f part.bin");
    ASSERT_EQ(
        Dump("noheader 1 0 1 1 " + std::to_string(kPartitionSectors) + " part.bin " + options).out,
        "OK\n");
    const Shell fsck = Sh(dir_, "fsck.fat -n part.bin");
    EXPECT_EQ(fsck.exitCode, 0) << fsck.out;
    // No @@ offset here: the dump begins with the boot sector itself.
    const Shell type = Sh(dir_, "mtype -i part.bin ::HELLO.TXT");
    EXPECT_EQ(type.exitCode, 0);
    EXPECT_EQ(type.out, kHello);
    const Shell info = Sh(dir_, "minfo -i part.bin :: | grep -i 'serial number'");
    EXPECT_NE(info.out.find("0BADCAFE"), std::string::npos) << info.out;
  }
  // The boot sector behind its header is the sector dd reads there.
  ASSERT_EQ(Dump("1 0 1 1 1 boot.bin").out, "OK\n");
  const Shell same = Sh(dir_,
                        "dd if=disk.img bs=512 skip=63 count=1 status=none > want.bin && "
                        "dd if=boot.bin bs=512 skip=1 status=none | cmp - want.bin && "
                        "test $(stat -c %s boot.bin) -eq 1024");
  EXPECT_EQ(same.exitCode, 0) << same.out;
}

TEST_F(DumpPeer, AnAppendedRegionStartsAtTheOldEnd) {
  // 1000 is no multiple of 512, so an append rounded to a sector boundary would show. The copy
  // keeps the old bytes for comparison.
  ASSERT_EQ(Sh(dir_, "head -c 1000 /dev/urandom > old.bin && cp old.bin before.bin").exitCode, 0);
  ASSERT_EQ(Dump("1 0 1 1 5 +old.bin").out, "OK\n");
  // Expected layout: 1000 old bytes, a 512-byte header beginning with "OS:", then 5 * 512 = 2560
  // data bytes from offset 1512, 4072 in all.
  const Shell same = Sh(dir_,
                        "cmp -n 1000 old.bin before.bin && "
                        "head -c 1512 old.bin | tail -c 512 | head -c 5 | grep -q '^OS:  ' && "
                        "cmp -i 1512:" +
                            std::to_string(kPartitionStart * 512) +
                            " -n 2560 old.bin disk.img && "
                            "test $(stat -c %s old.bin) -eq 4072");
  EXPECT_EQ(same.exitCode, 0) << same.out;
}

}  // namespace

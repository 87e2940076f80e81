// The DOS platform under DOSBox, through PROBE.COM (platform_probe.cc):
// each line of the probe's output is one platform call and what it gave.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "dos/dosbox_harness.h"
#include "dos/probe_rescue_lines.h"

namespace {

std::string Counting(size_t size) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i % 251);
  return bytes;
}

TEST(DosPlatform, ServicesDoWhatDosDid) {
  dostest::DosBox dos(BRIMLET_PROBE_COM);
  // Names that only begin or end like FOO come first in the block.
  dos.SetEnvironment("FOOD", "x");
  dos.SetEnvironment("XFOO", "y");
  dos.SetEnvironment("FOO", "Bar Value");
  const std::string in = Counting(70000);
  dos.PutFile("IN.BIN", in);
  std::filesystem::create_directory(dos.Folder() / "SUB");
  std::string image(6 * 16 * 63 * 512, '\0');
  image[0] = '\x5A';
  image[510] = '\x55';
  image[511] = '\xAA';
  dos.PutFile("DISK.IMG", image);
  dos.AttachDisk(0x80, "DISK.IMG", 6, 16, 63);

  dostest::ProgramResult result;
  ASSERT_TRUE(dos.Run("Mixed Case  tail", result));
  const std::string expected =
      // The tail as typed: its leading blank, case and inner blanks.
      "tail:  Mixed Case  tail\n"
      "static constructor: yes\n"
      "env FOO: Bar Value\n"
      "env FO: no\n"
      "env foo: no\n"
      "env FOO in 9: yes\n"
      "env FOO in 8: no\n"
      "int 2Fh: 160A 1111 2222 3333 4444 5555 6666 0001 7777 8888\n"
      "int 2Fh no carry: 160A 1111 2222 3333 4444 5555 6666 0000 7777 8888\n"
      "int 11h: yes\n"
      "int 12h: yes\n"
      "int 21h open missing: CF=1 AX=0002\n"
      "far address: yes\n"
      "int 13h 08h: CF=0 CX=053F DX=0F01\n"
      "int 13h 02h: CF=0 bytes 0, 510, 511: 5A 55 AA\n"
      "int 13h 03h: CF=0\n"
      "ports: FF FFFF FFFF FFFF FFFF FFFF 1234 0000\n"
      "exists IN.BIN: yes\n"
      "exists SUB: yes\n"
      "exists NONE.BIN: no\n"
      "open NONE.BIN: no\n"
      "open SUB: no\n"
      "exists with NUL: no\n"
      "IN.BIN length: 70000\n"
      "IN.BIN read at 69998: 2 " +
      std::to_string(69998 % 251) + " " + std::to_string(69999 % 251) +
      "\n"
      "IN.BIN write: no\n"
      "IN.BIN close: yes\n"
      "create NEW.BIN: yes\n"
      "create NEW.BIN again: no\n"
      "NEW.BIN writes: yes\n"
      "NEW.BIN close: yes\n"
      "NEW.BIN length: 11\n"
      "NEW.BIN close again: yes\n"
      "date: yes\n"
      "time: yes\n"
      "fine clock moves: yes\n"
      "seconds in 19663 ticks: 1080\n"
      "seconds across midnight: 1\n"
      "seconds to 1800B0h + 19663 ticks: 87480\n";
  EXPECT_EQ(result.output, expected);
  EXPECT_EQ(result.exitCode, 42);

  // What DOS wrote: the later write at offset 2 over the first, nothing
  // cut by the empty write, and the write at 10 past the end.
  const std::string written = dos.ReadFile("NEW.BIN");
  ASSERT_EQ(written.size(), 11u);
  EXPECT_EQ(written.substr(0, 8), "ABxyEFGH");
  EXPECT_EQ(written[10], 'Z');
  EXPECT_EQ(dos.ReadFile("IN.BIN"), in);
  // Sector 0 as read, with the byte the probe changed, at C/H/S 1/2/3.
  std::string sector = image.substr(0, 512);
  sector[1] = '\xC3';
  const std::string disk = dos.ReadFile("DISK.IMG");
  ASSERT_EQ(disk.size(), image.size());
  EXPECT_EQ(disk.substr(1136 * 512, 512), sector);
}

}  // namespace

namespace {

// The services the rescue map leans on, on DOSBox's FAT: commit, delete,
// the delete-then-rename replace, a 64 KiB block above the program, int 23h.
TEST(DosPlatform, RescueServicesDoWhatDosDid) {
  dostest::DosBox dos(BRIMLET_PROBE_COM);
  dostest::ProgramResult result;
  ASSERT_TRUE(dos.Run("rescue", result));
  EXPECT_EQ(result.output, dostest::ProbeRescueLines(false));
  EXPECT_EQ(result.exitCode, 43);
  EXPECT_EQ(dos.ReadFile("M.MAP"), "new");  // a replace from nothing keeps it
  EXPECT_EQ(dos.ReadFile("L.MAP"), "lone");
  EXPECT_FALSE(std::filesystem::exists(dos.Folder() / "R.BIN"));
  EXPECT_FALSE(std::filesystem::exists(dos.Folder() / "L.NEW"));
}

}  // namespace

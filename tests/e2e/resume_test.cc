// A dump with a map, taken up again: a disk whose bad sectors partly heal
// between runs, a run stopped by a signal, and the maps a resume refuses.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "support/disk_bytes.h"
#include "support/run_program.h"
#include "support/shell.h"
#include "support/trace.h"

namespace {

namespace fs = std::filesystem;
using testing_run::Result;
using testing_run::RunBrimlet;
using testing_run::TempDir;
using testing_shell::Sh;

constexpr int kSectors = 2048;
constexpr size_t kHeader = 512;

std::string Quoted(const std::string& s) { return "'" + s + "'"; }

class ResumeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    image_ = testing_disk::PatternSectors(0, kSectors);
    dir_.Write("d.img", image_);
  }
  // Disk 1 and the primary master are the image, with these bad sectors.
  void BadSectors(const std::string& list, const std::string& dos = "") {
    dir_.Write("pc.toml", dos + "[[bios_disk]]\nimage = \"d.img\"\nbad_sectors = [" + list +
                              "]\n[ata.primary_master]\nimage = \"d.img\"\nbad_sectors = [" + list +
                              "]\n");
  }
  Result Dump(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
    args.insert(args.begin(), "tolvask");
    env["BRIMLET_MACHINE"] = (dir_ / "pc.toml").string();
    env.emplace("BRIMLET_MAPFILE", "m.map");
    return RunBrimlet(args, {dir_.path(), env});
  }
  std::string Sector(int lba) const { return image_.substr(512 * size_t(lba), 512); }

  TempDir dir_;
  std::string image_;
};

// The sectors a traced run asked the disk for: the enhanced reads' packets,
// and for the IDE ports the read commands given.
std::set<int> BiosReads(const std::string& text) {
  std::set<int> sectors;
  for (const testing_trace::Event& e : testing_trace::Trace(text).Ints(0x13)) {
    if (!e.IsCall(0x13, 0x42) || !e.packet) continue;
    for (uint32_t i = 0; i < e.packet->count; ++i) {
      sectors.insert(static_cast<int>(e.packet->sector + i));
    }
  }
  return sectors;
}
int AtaReadCommands(const std::string& text) {
  int reads = 0;
  for (const testing_trace::AtaCommand& c : testing_trace::Trace(text).AtaCommands()) {
    for (const int read : {0x20, 0x21, 0x24, 0x29, 0xC4}) reads += c.command == read;
  }
  return reads;
}

// Sectors 5, 6 and 40 fail on the first run; on the second only 6 does. The
// second run, with the same command line or going the other way, reads only
// those three, and the output is the disk but for sector 6's filler.
TEST_F(ResumeTest, ADiskThatHealsIsReadAgainOnlyWhereItFailed) {
  const struct {
    std::string disk;
    bool header;
    bool firstBackwards;
    bool thenBackwards;
  } cases[] = {
      {"1", true, false, false}, {"1", false, true, true},   {"1", true, false, true},
      {"1", true, true, false},  {"pm", true, false, false}, {"pm", false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.disk + (c.header ? " header" : " noheader") +
                 (c.firstBackwards ? " back" : " fwd") + (c.thenBackwards ? " back" : " fwd"));
    fs::remove(dir_ / "m.map");
    fs::remove(dir_ / "a.bin");
    std::vector<std::string> args = {c.disk, "0", "0", "1", "60", "a.bin"};
    if (!c.header) args.push_back("noheader");
    std::vector<std::string> first = args, then = args;
    if (c.firstBackwards) first.push_back("backwards");
    if (c.thenBackwards) then.push_back("backwards");

    BadSectors("5, 6, 40");
    Result r = Dump(first);
    EXPECT_EQ(r.exitCode, 1);
    const std::string map = dir_.Read("m.map");
    EXPECT_NE(map.find("0x00000A00  0x00000400  -\n"), std::string::npos) << map;
    EXPECT_NE(map.find("0x00005000  0x00000200  -\n"), std::string::npos) << map;

    BadSectors("6");
    r = Dump(then, {{"BRIMLET_TRACE", "t.txt"}});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "Some sectors could not be read.\n");
    EXPECT_NE(r.err.find("brimlet: 3 sectors tried, 2 read this run, 1 still missing\n"),
              std::string::npos)
        << r.err;
    const std::string trace = dir_.Read("t.txt");
    if (c.disk == "1") {
      EXPECT_EQ(BiosReads(trace), (std::set<int>{5, 6, 40})) << trace;
    } else {
      EXPECT_EQ(AtaReadCommands(trace), 3) << trace;
    }
    fs::remove(dir_ / "t.txt");

    const std::string out = dir_.Read("a.bin");
    const size_t base = c.header ? kHeader : 0;
    ASSERT_EQ(out.size(), base + 60 * 512);
    for (int s = 0; s < 60; ++s) {
      if (s == 6) {
        EXPECT_EQ(out.compare(base + 512 * 6, 29, "Tolvask message: Error sector"), 0);
      } else {
        EXPECT_EQ(out.substr(base + 512 * size_t(s), 512), Sector(s)) << "sector " << s;
      }
    }
    if (c.header) {
      EXPECT_EQ(out.substr(384, 64).find("First error sector:  6   Last error sector:  6"), 0u)
          << out.substr(384, 64);
    }
    EXPECT_NE(dir_.Read("m.map").find("0x00000C00  0x00000200  -\n"), std::string::npos);
  }
}

// A run stopped by a signal (SIGTERM: sh starts a background job with
// SIGINT ignored) once its map calls sectors read, resumed, gives
// the output one run without a stop gives (the date row aside).
TEST_F(ResumeTest, AStoppedRunResumedGivesTheOutputOfOneRun) {
  for (const char* direction : {"", " backwards"}) {
    SCOPED_TRACE(direction);
    fs::remove(dir_ / "m.map");
    fs::remove(dir_ / "a.bin");
    fs::remove(dir_ / "one.bin");
    fs::remove(dir_ / "one.map");
    // Ticks of 1 ms: the map is brought up to date every 30 ms.
    BadSectors("100, 1500", "[dos]\ntick_ms = 1\n");
    ASSERT_EQ(Sh(dir_, "truncate -s 1G d.img").exitCode, 0);
    const std::string dump =
        "BRIMLET_MACHINE=pc.toml " + Quoted(BRIMLET_BINARY) + " tolvask 1 0 0 1 2000000 ";
    const auto sh = Sh(dir_, "BRIMLET_MAPFILE=m.map " + dump + "a.bin" + direction +
                                 " >/dev/null 2>&1 & "
                                 "until grep -q '  +$' m.map 2>/dev/null; do sleep 0.01; done; "
                                 "kill -TERM $!; wait $!; echo rc=$?");
    EXPECT_TRUE(sh.out.ends_with("rc=143\n")) << sh.out;
    const std::string stopped = dir_.Read("m.map");
    EXPECT_NE(stopped.find("  ?\n"), std::string::npos) << stopped;
    const auto resumed =
        Sh(dir_, "BRIMLET_MAPFILE=m.map " + dump + "a.bin" + direction + " 2>&1; echo rc=$?");
    EXPECT_NE(resumed.out.find("Some sectors could not be read.\n"), std::string::npos)
        << resumed.out;
    EXPECT_TRUE(resumed.out.ends_with("rc=1\n")) << resumed.out;
    const auto one = Sh(dir_, "BRIMLET_MAPFILE=one.map " + dump + "one.bin" + direction +
                                  " >/dev/null 2>&1; echo rc=$?");
    EXPECT_EQ(one.out, "rc=1\n");
    const auto same = Sh(dir_, "cmp -i 320 a.bin one.bin && cmp -n 256 a.bin one.bin && echo same");
    EXPECT_EQ(same.out, "same\n") << same.out;
    fs::remove(dir_ / "a.bin");
    fs::remove(dir_ / "one.bin");
    ASSERT_EQ(Sh(dir_, "truncate -s 1M d.img").exitCode, 0);
  }
}

// A map that fills the memory it has stops the run with what it holds,
// true of the output: the sectors it could not mark stay to read, and a
// resume with room for them finishes the dump. An output past 4 GB is
// refused before anything is made.
TEST_F(ResumeTest, AFullMapStopsTheRunResumablyAndA4GbOutputIsRefused) {
  // 8 bytes: "+0-2 -3 +4-5 -6 +7-8 -9 ?10-59" fills them, so the read
  // stretch before 12 no longer fits.
  BadSectors("3, 6, 9, 12", "[dos]\nmap_bytes = 8\n");
  Result r = Dump({"1", "0", "0", "1", "60", "a.bin"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "Stopped; the map records what was read.\n");
  EXPECT_NE(r.err.find("brimlet: m.map is full: 7 blocks in 8 bytes. It records what was read: "
                       "dump the rest with another map, or resume with more memory free\n"),
            std::string::npos)
      << r.err;
  const std::string map = dir_.Read("m.map");
  EXPECT_NE(map.find("0x00001200  0x00000200  -\n0x00001400  0x00006400  ?\n"), std::string::npos)
      << map;

  BadSectors("3, 6, 9, 12");
  r = Dump({"1", "0", "0", "1", "60", "a.bin"}, {{"BRIMLET_TRACE", "t.txt"}});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "Some sectors could not be read.\n");
  std::set<int> wanted = {3, 6, 9};
  for (int s = 10; s < 60; ++s) wanted.insert(s);
  EXPECT_EQ(BiosReads(dir_.Read("t.txt")), wanted);
  const std::string out = dir_.Read("a.bin");
  ASSERT_EQ(out.size(), kHeader + 60 * 512);
  for (int s = 0; s < 60; ++s) {
    if (s % 3 != 0 || s == 0 || s > 12) {
      EXPECT_EQ(out.substr(kHeader + 512 * size_t(s), 512), Sector(s)) << "sector " << s;
    }
  }
  EXPECT_EQ(out.substr(384, 64).find("First error sector:  3   Last error sector:  12"), 0u)
      << out.substr(384, 64);

  // 8,388,607 sectors and the header are 4 GiB, one byte too many.
  fs::remove(dir_ / "m.map");
  ASSERT_EQ(Sh(dir_, "truncate -s 5G d.img").exitCode, 0);
  r = Dump({"1", "0", "0", "1", "8388607", "big.bin"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "The output file cannot grow beyond 4 GB.\n");
  EXPECT_FALSE(fs::exists(dir_ / "big.bin"));
  EXPECT_FALSE(fs::exists(dir_ / "m.map"));
}

// A resume that does not match its map reads and writes nothing: one line
// names what differs, and the run ends with 1.
TEST_F(ResumeTest, AMapOfAnotherDumpIsRefusedBeforeAnythingIsRead) {
  BadSectors("7");
  ASSERT_EQ(Dump({"1", "0", "0", "1", "100", "a.bin"}).exitCode, 1);
  const std::string map = dir_.Read("m.map"), out = dir_.Read("a.bin");
  const struct {
    std::vector<std::string> args;
    std::string mapText;  // in place of the map, when not empty
    std::string err;
  } cases[] = {
      {{"1", "0", "0", "1", "200", "a.bin"},
       "",
       "m.map records a dump of 100 sectors from 0/0/1, not 200 sectors"},
      {{"1", "0", "1", "1", "100", "a.bin"}, "", "m.map records a dump from 0/0/1, not from 0/1/1"},
      {{"1", "0", "0", "1", "100", "a.bin", "badf6"},
       "",
       "m.map records a dump with filler text, not badf6"},
      {{"1", "0", "0", "1", "100", "a.bin", "noheader"},
       "",
       "m.map records a dump with header yes, not no"},
      {{"1", "0", "0", "1", "100", "b.bin"},
       "",
       "m.map records a dump with output a.bin, not b.bin"},
      {{"pm", "0", "0", "1", "100", "a.bin"}, "", "m.map records a dump with disk 1, not PM"},
      {{"1", "0", "0", "1", "100", "+a.bin"}, "", "m.map cannot be kept for a + output"},
      {{"1", "0", "0", "1", "100", "a.bin"},
       "garbage\n",
       "m.map:1: not a hexadecimal number: garbage"},
      {{"1", "0", "0", "1", "100", "a.bin"},
       "0x0 ? 1\n0x00000000  0x00000200  +\n0x00000400  0x00000200  +\n",
       "m.map:3: a gap before this block"},
      {{"1", "0", "0", "1", "100", "a.bin"},
       "0x0 ? 1\n0x00000000  0x00000200  x\n",
       "m.map:2: not a status: x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    dir_.Write("m.map", c.mapText.empty() ? map : c.mapText);
    const Result r = Dump(c.args, {{"BRIMLET_TRACE", "t.txt"}});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "");
    const bool malformed = c.err.find(":1:") != std::string::npos ||
                           c.err.find(":2:") != std::string::npos ||
                           c.err.find(":3:") != std::string::npos;
    EXPECT_EQ(r.err, "brimlet: " + c.err + (malformed ? "" : "; nothing was read") + "\n");
    EXPECT_TRUE(BiosReads(dir_.Read("t.txt")).empty());
    EXPECT_EQ(dir_.Read("a.bin"), out);
    EXPECT_FALSE(fs::exists(dir_ / "b.bin"));
    fs::remove(dir_ / "t.txt");
  }
  dir_.Write("m.map", map);
  fs::rename(dir_ / "a.bin", dir_ / "gone.bin");
  const Result r = Dump({"1", "0", "0", "1", "100", "a.bin"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "brimlet: m.map: its output a.bin is missing; nothing was read\n");
  EXPECT_FALSE(fs::exists(dir_ / "a.bin"));
}

// A BIOS disk is known by its image: a map made on one image is refused for
// another of the same size and contents, the line naming both. A map that
// knows no image (an older one, or with its identity emptied by hand) is
// taken for any.
TEST_F(ResumeTest, AMapOfAnotherImageIsRefusedAndOneWithoutAnImageIsNot) {
  BadSectors("7");
  ASSERT_EQ(Dump({"1", "0", "0", "1", "100", "a.bin", "noheader"}).exitCode, 1);
  const std::string map = dir_.Read("m.map"), out = dir_.Read("a.bin");
  const std::string a = (dir_ / "d.img").string();
  ASSERT_NE(map.find("# brimlet dump: identity=" + a + "\n"), std::string::npos) << map;

  dir_.Write("e.img", image_);
  dir_.Write("pc.toml", "[[bios_disk]]\nimage = \"e.img\"\n");
  Result r = Dump({"1", "0", "0", "1", "100", "a.bin", "noheader"}, {{"BRIMLET_TRACE", "t.txt"}});
  EXPECT_EQ(r.exitCode, 1);
  const std::string shown = a.size() > 48 ? a.substr(0, 48) + "..." : a;
  EXPECT_EQ(r.err, "brimlet: m.map records a dump with identity " + shown + ", not " +
                       (dir_ / "e.img").string() + "; nothing was read\n");
  EXPECT_TRUE(BiosReads(dir_.Read("t.txt")).empty());
  EXPECT_EQ(dir_.Read("a.bin"), out);
  EXPECT_EQ(dir_.Read("m.map"), map);
  fs::remove(dir_ / "t.txt");

  // The same image by another name is the same disk.
  fs::create_directory(dir_ / "sub");
  dir_.Write("pc.toml", "[[bios_disk]]\nimage = \"sub/../d.img\"\nbad_sectors = [7]\n");
  r = Dump({"1", "0", "0", "1", "100", "a.bin", "noheader"});
  EXPECT_EQ(r.err.find("identity"), std::string::npos) << r.err;
  EXPECT_TRUE(r.err.starts_with("brimlet: 1 sectors tried, 0 read this run, 1 still missing\n"))
      << r.err;

  std::string unknown = dir_.Read("m.map");
  const size_t at = unknown.find("identity=") + 9;
  unknown.erase(at, unknown.find('\n', at) - at);
  dir_.Write("m.map", unknown);
  dir_.Write("pc.toml", "[[bios_disk]]\nimage = \"e.img\"\n");
  r = Dump({"1", "0", "0", "1", "100", "a.bin", "noheader"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(dir_.Read("a.bin"), image_.substr(0, 100 * 512));
  EXPECT_NE(dir_.Read("m.map").find("identity=" + (dir_ / "e.img").string() + "\n"),
            std::string::npos);
}

// A map whose every sector is read leaves nothing to do; one without this
// program's lines, as ddrescue writes them, is taken for a NOHEADER dump.
TEST_F(ResumeTest, AFinishedMapReadsNothingAndADdrescueMapIsContinued) {
  BadSectors("");
  ASSERT_EQ(Dump({"1", "0", "0", "1", "50", "a.bin"}).exitCode, 0);
  Result r = Dump({"1", "0", "0", "1", "50", "a.bin"}, {{"BRIMLET_TRACE", "t.txt"}});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "OK\n");
  EXPECT_EQ(r.err, "brimlet: m.map records every sector as read: nothing was read\n");
  EXPECT_TRUE(BiosReads(dir_.Read("t.txt")).empty());
  fs::remove(dir_ / "t.txt");

  // ddrescue's map of the whole disk: sectors 0-9 rescued, 10-19 bad.
  std::string partial = image_.substr(0, 10 * 512) + std::string(10 * 512, '\0');
  dir_.Write("r.bin", partial);
  dir_.Write("m.map",
             "# Mapfile. Created by GNU ddrescue\n0x00002800     +               1\n"
             "0x00000000  0x00001400  +\n0x00001400  0x00001400  -\n"
             "0x00002800  0x000FD800  ?\n");
  r = Dump({"1", "0", "0", "1", "20", "r.bin", "noheader"}, {{"BRIMLET_TRACE", "t.txt"}});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(BiosReads(dir_.Read("t.txt")).size(), 10u);
  EXPECT_EQ(dir_.Read("r.bin"), image_.substr(0, 20 * 512));
  // A dump with a header has a header's place: ddrescue's map is not its.
  dir_.Write("m.map", "0x0 ? 1\n0x00000000  0x00100000  ?\n");
  dir_.Write("h.bin", partial);
  r = Dump({"1", "0", "0", "1", "20", "h.bin"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err,
            "brimlet: m.map names no dump of this program: only a NOHEADER dump continues it; "
            "nothing was read\n");
}

}  // namespace

// A dump with a map, taken up again: a disk whose bad sectors partly heal
// between runs, runs stopped by a signal, a kill or a full file system at
// chosen points, and the maps a resume refuses.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/disk_bytes.h"
#include "support/nbd_disk.h"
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
std::multiset<int> EveryBiosRead(const std::string& text) {
  std::multiset<int> sectors;
  for (const testing_trace::Event& e : testing_trace::Trace(text).Ints(0x13)) {
    if (!e.IsCall(0x13, 0x42) || !e.packet) continue;
    for (uint32_t i = 0; i < e.packet->count; ++i) {
      sectors.insert(static_cast<int>(e.packet->sector + i));
    }
  }
  return sectors;
}
std::set<int> BiosReads(const std::string& text) {
  const std::multiset<int> every = EveryBiosRead(text);
  return std::set<int>(every.begin(), every.end());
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
// resume with room for them finishes the dump.
// A BRIMLET_MAPFILE too long for the program to keep is refused, never
// dropped: a run without the map asked for would leave nothing to resume.
TEST_F(ResumeTest, AMapNameTooLongToKeepIsRefused) {
  BadSectors("3");
  for (const size_t length : {161, 400}) {
    SCOPED_TRACE(length);
    // "./" over and over: a long path, each part of it short.
    std::string name;
    while (name.size() + 5 < length) name += "./";
    name += std::string(length - name.size() - 4, 'm') + ".map";
    const Result r =
        RunBrimlet({"tolvask", "1", "0", "0", "1", "10", "a.bin"},
                   {dir_.path(),
                    {{"BRIMLET_MACHINE", (dir_ / "pc.toml").string()}, {"BRIMLET_MAPFILE", name}}});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find(": the name is too long; nothing was read\n"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(dir_ / "a.bin"));
  }
}

TEST_F(ResumeTest, AFullMapStopsTheRunResumably) {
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

// The host's file offsets reach past 4 GB: a resume over a run whose
// output passes them reads only what its map has still to read and writes
// each sector at its own place up there, with a header and without. Over
// 999,999,999 sectors of a 1 TiB disk, ten ranges missing, it reads those
// alone: all of them would take hours.
// A BIOS disk of 2^31 sectors or more reports a size whose low half,
// read as signed, is negative: the map keeps it as the largest the
// program's sector numbers reach, not as no size at all.
TEST_F(ResumeTest, ADiskOf2To31SectorsOrMoreKeepsItsSizeInTheMap) {
  for (const uint64_t bytes : {uint64_t{1} << 40, uint64_t{3} << 40}) {
    SCOPED_TRACE(bytes);
    fs::remove(dir_ / "m.map");
    fs::remove(dir_ / "a.bin");
    ASSERT_EQ(Sh(dir_, "rm -f d.img && truncate -s " + std::to_string(bytes) + " d.img").exitCode,
              0);
    dir_.Write("pc.toml", "[[bios_disk]]\nimage = \"d.img\"\n");
    const Result r = Dump({"1", "0", "0", "1", "1", "a.bin", "noheader"});
    EXPECT_EQ(r.out, "OK\n") << r.err;
    EXPECT_NE(dir_.Read("m.map").find(" sectors=2147483647 "), std::string::npos)
        << dir_.Read("m.map");
  }
  ASSERT_EQ(Sh(dir_, "rm -f d.img a.bin").exitCode, 0);
}

TEST_F(ResumeTest, AResumePastFourGigabytesOfOutputReadsOnlyWhatIsMissing) {
  using Range = std::pair<int64_t, int64_t>;  // first sector, count
  const std::vector<Range> across4Gb = {{8388606, 3}, {9000000, 1}, {10485759, 1}};
  const struct {
    uint64_t diskBytes;
    int64_t count;
    bool header;
    std::vector<Range> missing;
    const char* geometry = "";  // the disk's, for this program's map
    int64_t start = 0;          // the run's first sector, at `chs`
    const char* chs = "0 0 1";
  } cases[] = {
      {uint64_t{5} << 30, 10485760, false, across4Gb},
      {uint64_t{5} << 30, 10485760, true, across4Gb, "652/255/63"},
      {uint64_t{1} << 40,
       999999999,
       false,
       {{0, 1},
        {4095, 2},
        {8388600, 16},
        {100000000, 7},
        {123456789, 1},
        {400000000, 64},
        {536870911, 2},
        {777777777, 3},
        {999000000, 8},
        {999999990, 9}}},
      // A run to the last sector signed 32-bit numbers reach: its end is
      // 2^31, the geometry's 48h cylinders reaching past it.
      {uint64_t{3} << 40,
       999999999,
       false,
       {{1147483649, 2}, {2000000000, 5}, {2147483640, 8}},
       "",
       1147483649,
       "71427 141 12"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.count) + (c.header ? " header" : " noheader"));
    fs::remove(dir_ / "m.map");
    fs::remove(dir_ / "a.bin");
    fs::remove(dir_ / "t.txt");
    dir_.Write("pc.toml", "[[bios_disk]]\nimage = \"d.img\"\n");
    // The missing sectors hold their patterns; everything else is a hole.
    ASSERT_EQ(
        Sh(dir_, "rm -f d.img && truncate -s " + std::to_string(c.diskBytes) + " d.img").exitCode,
        0);
    {
      std::fstream image(dir_ / "d.img", std::ios::binary | std::ios::in | std::ios::out);
      for (const auto& [first, n] : c.missing) {
        image.seekp(static_cast<std::streamoff>(first * 512));
        image << testing_disk::PatternSectors(uint64_t(first), uint64_t(n));
      }
      ASSERT_TRUE(image.good());
    }
    // The map by hand, in ddrescue's format; with a header, this program's
    // lines as its first run wrote them.
    const auto hex = [](int64_t sector) {
      char text[24];
      std::snprintf(text, sizeof text, "0x%08llX", static_cast<unsigned long long>(sector) * 512);
      return std::string(text);
    };
    std::string map = "# current_pos  current_status  current_pass\n0x00000000  ?  1\n";
    if (c.header) {
      map = "# brimlet dump: disk=1 sectors=" + std::to_string(c.diskBytes / 512) +
            " geometry=" + c.geometry + "\n# brimlet dump: identity=" + (dir_ / "d.img").string() +
            "\n# brimlet dump: start=0/0/1 count=" + std::to_string(c.count) +
            " header=yes filler=text\n# brimlet dump: output=a.bin\n" + map;
    }
    int64_t at = c.start;
    std::set<int> wanted;
    for (const auto& [first, n] : c.missing) {
      if (first > at) map += hex(at) + "  " + hex(first - at) + "  +\n";
      map += hex(first) + "  " + hex(n) + "  -\n";
      at = first + n;
      for (int64_t s = first; s < first + n; ++s) wanted.insert(static_cast<int>(s));
    }
    if (at < c.start + c.count) map += hex(at) + "  " + hex(c.start + c.count - at) + "  +\n";
    dir_.Write("m.map", map);
    const uint64_t base = c.header ? kHeader : 0;
    ASSERT_EQ(Sh(dir_, "truncate -s " + std::to_string(base + uint64_t(c.count) * 512) + " a.bin")
                  .exitCode,
              0);

    std::vector<std::string> args = {"1"};
    std::istringstream chs(c.chs);
    for (std::string w; chs >> w;) args.push_back(w);
    args.insert(args.end(), {std::to_string(c.count), "a.bin"});
    if (!c.header) args.push_back("noheader");
    const Result r = Dump(args, {{"BRIMLET_TRACE", "t.txt"}});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "OK\n");
    EXPECT_EQ(r.err, "brimlet: " + std::to_string(wanted.size()) + " sectors tried, " +
                         std::to_string(wanted.size()) + " read this run, 0 still missing\n");
    // Each once: a read-ahead near a range's end is not asked for again.
    const std::multiset<int> every = EveryBiosRead(dir_.Read("t.txt"));
    EXPECT_EQ(std::set<int>(every.begin(), every.end()), wanted);
    EXPECT_EQ(every.size(), wanted.size());
    EXPECT_EQ(fs::file_size(dir_ / "a.bin"), base + uint64_t(c.count) * 512);
    EXPECT_NE(dir_.Read("m.map").find("\n" + hex(c.start) + "  " + hex(c.count) + "  +\n"),
              std::string::npos)
        << dir_.Read("m.map");
    // Each range at its place, and the sectors either side of it untouched.
    std::ifstream out(dir_ / "a.bin", std::ios::binary);
    for (const auto& [first, n] : c.missing) {
      const int64_t from = first > c.start ? first - 1 : first;
      const int64_t to = std::min<int64_t>(first + n + 1, c.start + c.count);
      std::string got(size_t(to - from) * 512, '\0');
      out.seekg(static_cast<std::streamoff>(base + uint64_t(from - c.start) * 512));
      out.read(got.data(), static_cast<std::streamsize>(got.size()));
      const std::string expected = std::string(size_t(first - from) * 512, '\0') +
                                   testing_disk::PatternSectors(uint64_t(first), uint64_t(n)) +
                                   std::string(size_t(to - first - n) * 512, '\0');
      EXPECT_TRUE(got == expected) << "sectors " << first << " to " << first + n - 1;
    }
  }
  ASSERT_EQ(Sh(dir_, "rm -f d.img a.bin").exitCode, 0);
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

// The blocks of a map a status character marks, in sectors.
std::vector<std::pair<int, int>> Marked(const std::string& map, char status) {
  std::vector<std::pair<int, int>> blocks;
  size_t at = 0;
  bool statusLine = true;  // the first line that is not a comment
  while (at < map.size()) {
    const size_t end = map.find('\n', at);
    const std::string line = map.substr(at, end == std::string::npos ? end : end - at);
    at = end == std::string::npos ? map.size() : end + 1;
    if (line.empty() || line[0] == '#') continue;
    if (statusLine) {
      statusLine = false;
      continue;
    }
    unsigned long long pos = 0, size = 0;
    char mark = 0;
    if (std::sscanf(line.c_str(), "%llx %llx %c", &pos, &size, &mark) == 3 && mark == status) {
      blocks.emplace_back(static_cast<int>(pos / 512), static_cast<int>(size / 512));
    }
  }
  return blocks;
}

// A dump stopped at a point a fixed seed chooses, then resumed to its end.
// The disk is served by nbdkit's sh plugin through nbdfuse: when a read
// reaches the chosen sector the plugin says so and holds the read until the
// test, having sent its signal, lets it go. Sector 8000 never reads.
class StoppedRunTest : public ::testing::Test {
 protected:
  static constexpr int kDisk = 16384;
  static constexpr int kBad = 8000;
  void SetUp() override {
    image_ = testing_disk::PatternSectors(0, kDisk, 7);
    const std::string d = served_.path().string();
    disk_ = std::make_unique<testing_nbd::NbdDisk>(
        served_.path(), image_,
        "  get_size) stat -c %s \"$IMG\" ;;\n"
        "  pread)\n"
        "    first=$(($4 / 512)); last=$((($4 + $3 - 1) / 512))\n"
        "    if [ $first -le " +
            std::to_string(kBad) + " ] && [ " + std::to_string(kBad) +
            " -le $last ]; then echo EIO >&2; exit 1; fi\n"
            "    if [ -f '" +
            d + "/stop' ]; then k=$(cat '" + d +
            "/stop')\n"
            "      if [ $first -le $k ] && [ $k -le $last ]; then\n"
            "        rm -f '" +
            d + "/stop'; : > '" + d + "/reached'\n        while [ ! -f '" + d +
            "/go' ]; do sleep 0.01; done\n"
            "      fi\n"
            "    fi\n"
            "    exec dd if=\"$IMG\" iflag=skip_bytes,count_bytes skip=$4 count=$3 status=none ;;\n"
            "  can_write) exit 3 ;;\n"
            "  *) exit 2 ;;\n",
        true);
    if (!disk_->problem().empty()) GTEST_SKIP() << disk_->problem();
    // Ticks of 1 ms: the map is brought up to date every 30 ms.
    dir_.Write("nbd.toml",
               "[dos]\ntick_ms = 1\n[[bios_disk]]\nimage = \"" + disk_->file().string() + "\"\n");
    // The same bytes as a plain image with the same bad sector, for the
    // one run without a stop.
    dir_.Write("plain.img", image_);
    dir_.Write("plain.toml",
               "[dos]\ntick_ms = 1\n[[bios_disk]]\nimage = \"plain.img\"\n"
               "bad_sectors = [" +
                   std::to_string(kBad) + "]\n");
  }
  void TearDown() override { disk_.reset(); }

  std::vector<std::string> Args(const std::string& out, bool header, bool backwards) const {
    std::vector<std::string> args = {"tolvask", "1", "0", "0", "1", std::to_string(kDisk), out};
    if (!header) args.push_back("noheader");
    if (backwards) args.push_back("backwards");
    return args;
  }
  Result Dump(const std::string& machine, const std::string& map,
              const std::vector<std::string>& args) const {
    return RunBrimlet(
        args,
        {dir_.path(), {{"BRIMLET_MACHINE", (dir_ / machine).string()}, {"BRIMLET_MAPFILE", map}}});
  }
  // The map claims nothing absent from the output: every sector it calls
  // read holds the disk's bytes (the output's zeros would not).
  void MapClaimsOnlyWhatIsThere(const std::string& map, const std::string& out, bool header) const {
    const std::string bytes = dir_.Read(out), text = dir_.Read(map);
    const size_t base = header ? kHeader : 0;
    ASSERT_EQ(bytes.size(), base + size_t(kDisk) * 512);
    const auto done = Marked(text, '+');
    EXPECT_FALSE(done.empty()) << text;
    for (const auto& [first, count] : done) {
      for (int s = first; s < first + count; ++s) {
        ASSERT_EQ(bytes.compare(base + 512 * size_t(s), 512, image_, 512 * size_t(s), 512), 0)
            << map << " calls sector " << s << " read\n"
            << text;
      }
    }
  }
  // The resumed output is the one run's, but for the header's date row.
  void SameAsOneRun(const std::string& out, bool header, bool backwards) const {
    const auto one = Dump("plain.toml", "one.map", Args("one.bin", header, backwards));
    EXPECT_EQ(one.exitCode, 1) << one.err;
    const auto same =
        Sh(dir_, header ? "cmp -i 320 " + out + " one.bin && cmp -n 256 " + out + " one.bin"
                        : "cmp " + out + " one.bin");
    EXPECT_EQ(same.exitCode, 0) << same.out;
    fs::remove(dir_ / "one.bin");
    fs::remove(dir_ / "one.map");
  }

  TempDir served_;
  TempDir dir_;
  std::string image_;
  std::unique_ptr<testing_nbd::NbdDisk> disk_;
};

TEST_F(StoppedRunTest, ASignalOrAKillAtAChosenSectorThenAResumeGiveTheOneRunsOutput) {
  const struct {
    int signal;
    bool header;
    bool backwards;
  } cases[] = {
      {SIGINT, false, false},
      {SIGKILL, false, false},
      {SIGKILL, true, true},
      {SIGINT, true, true},
  };
  std::mt19937 seed(23);
  for (const auto& c : cases) {
    // Well past the bad sector, so that the map has been brought up to
    // date at its failure: beyond what the host reads ahead (256 KiB
    // forwards and the kernel's own, 2 MiB advised backwards).
    const int stopAt = c.backwards ? 500 + static_cast<int>(seed() % 3000)
                                   : 11000 + static_cast<int>(seed() % 5000);
    SCOPED_TRACE(std::string(c.signal == SIGINT ? "SIGINT" : "SIGKILL") +
                 (c.header ? " header" : " noheader") + (c.backwards ? " backwards" : "") +
                 " at sector " + std::to_string(stopAt));
    fs::remove(dir_ / "m.map");
    fs::remove(dir_ / "a.bin");
    fs::remove(served_ / "go");
    fs::remove(served_ / "reached");
    served_.Write("stop", std::to_string(stopAt));

    testing_run::ProgramCall call(
        Args("a.bin", c.header, c.backwards),
        {{"BRIMLET_MACHINE", (dir_ / "nbd.toml").string()}, {"BRIMLET_MAPFILE", "m.map"}});
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (const int sig : {SIGINT, SIGTERM, SIGHUP}) std::signal(sig, SIG_DFL);
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      const int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 1);
      ::dup2(null, 2);
      if (::chdir(dir_.path().c_str()) != 0) _exit(126);
      call.Exec();
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!fs::exists(served_ / "reached") && std::chrono::steady_clock::now() < deadline &&
           ::waitpid(pid, nullptr, WNOHANG) == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    const bool reached = fs::exists(served_ / "reached");
    ::kill(pid, c.signal);
    served_.Write("go", "");
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(reached) << "the dump did not reach sector " << stopAt;
    ASSERT_TRUE(WIFSIGNALED(status)) << "exit code " << WEXITSTATUS(status);
    EXPECT_EQ(WTERMSIG(status), c.signal);

    const std::string stopped = dir_.Read("m.map");
    EXPECT_NE(stopped.find("  ?\n"), std::string::npos) << stopped;
    MapClaimsOnlyWhatIsThere("m.map", "a.bin", c.header);

    const Result resumed = Dump("nbd.toml", "m.map", Args("a.bin", c.header, c.backwards));
    EXPECT_EQ(resumed.exitCode, 1) << resumed.err;
    EXPECT_EQ(resumed.out, "Some sectors could not be read.\n");
    EXPECT_NE(resumed.err.find(" 1 still missing\n"), std::string::npos) << resumed.err;
    SameAsOneRun("a.bin", c.header, c.backwards);
  }
}

// The output's file system fills at a chosen size: the dump stops with a
// map of what reached the output, and once there is room again the same
// command line finishes it.
TEST_F(StoppedRunTest, AFullOutputFileSystemThenAResumeGiveTheOneRunsOutput) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
  const fs::path mnt = dir_ / "fs";
  fs::create_directory(mnt);
  std::mt19937 seed(29);
  for (const bool backwards : {false, true}) {
    // In KiB: room for part of the 8 MiB output, past the bad sector's
    // place either way, so that its map update calls sectors read.
    const unsigned room = 4400 + static_cast<unsigned>(seed() % 3400);
    SCOPED_TRACE(std::to_string(room) + " KiB" + (backwards ? " backwards" : ""));
    const std::string size = "size=" + std::to_string(room) + "k";
    if (::mount("tmpfs", mnt.c_str(), "tmpfs", 0, size.c_str()) != 0) {
      GTEST_SKIP() << "cannot mount a tmpfs here";
    }
    fs::remove(dir_ / "m.map");
    Result r = Dump("plain.toml", "m.map", Args("fs/a.bin", false, backwards));
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "Error writing the output file.\n") << r.err;
    const std::string stopped = dir_.Read("m.map");
    EXPECT_NE(stopped.find("  ?\n"), std::string::npos) << stopped;
    MapClaimsOnlyWhatIsThere("m.map", "fs/a.bin", false);

    ASSERT_EQ(::mount("tmpfs", mnt.c_str(), "tmpfs", MS_REMOUNT, "size=32m"), 0);
    r = Dump("plain.toml", "m.map", Args("fs/a.bin", false, backwards));
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_EQ(r.out, "Some sectors could not be read.\n");
    fs::copy_file(mnt / "a.bin", dir_ / "a.bin", fs::copy_options::overwrite_existing);
    SameAsOneRun("a.bin", false, backwards);
    fs::remove(dir_ / "a.bin");
    EXPECT_EQ(::umount(mnt.c_str()), 0);
  }
}

// A kill just after the n-th map update (n chosen by a fixed seed), when
// the map has just called sectors read: what it calls read is in the
// output. A plain image of random bytes, where no sector is zeros.
TEST(KilledRunTest, AKillJustAfterAMapUpdateLeavesAMapTheOutputHolds) {
  constexpr int kBig = 262144;  // 128 MiB
  TempDir dir;
  ASSERT_EQ(Sh(dir, "head -c " + std::to_string(kBig * 512) + " /dev/urandom > d.img").exitCode, 0);
  dir.Write("pc.toml", "[dos]\ntick_ms = 1\n[[bios_disk]]\nimage = \"d.img\"\n");
  std::mt19937 seed(31);
  for (const bool backwards : {false, true, false, true}) {
    const int updates = 1 + static_cast<int>(seed() % 4);
    SCOPED_TRACE(std::string(backwards ? "backwards" : "forwards") + ", after update " +
                 std::to_string(updates));
    std::vector<std::string> args = {"tolvask", "1",       "0", "0", "1", std::to_string(kBig),
                                     "a.bin",   "noheader"};
    if (backwards) args.push_back("backwards");
    const std::map<std::string, std::string> env = {{"BRIMLET_MACHINE", (dir / "pc.toml").string()},
                                                    {"BRIMLET_MAPFILE", "m.map"}};
    // A loaded machine may let the whole dump pass before the watch sees
    // the n-th update: then it runs again, as the kill point is what counts.
    int seen = -1;
    int status = 0;
    for (int attempt = 0; attempt < 5 && seen != updates; ++attempt) {
      fs::remove(dir / "m.map");
      fs::remove(dir / "a.bin");
      testing_run::ProgramCall call(args, env);
      const pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::dup2(null, 2);
        if (::chdir(dir.path().c_str()) != 0) _exit(126);
        call.Exec();
      }
      // Every update puts a new file in the map's place: a new inode. The
      // first is the map the run starts with.
      const std::string map = (dir / "m.map").string();
      ino_t last = 0;
      seen = -1;
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (seen < updates && std::chrono::steady_clock::now() < deadline &&
             ::waitpid(pid, nullptr, WNOHANG) == 0) {
        struct stat info {};
        if (::stat(map.c_str(), &info) == 0 && info.st_ino != last) {
          last = info.st_ino;
          ++seen;
        }
      }
      ::kill(pid, SIGKILL);
      status = 0;
      ::waitpid(pid, &status, 0);
    }
    ASSERT_EQ(seen, updates) << "the dump ended first";
    ASSERT_TRUE(WIFSIGNALED(status));

    const std::string text = dir.Read("m.map");
    const auto done = Marked(text, '+');
    ASSERT_FALSE(done.empty()) << text;
    const auto same = [&](int first, int count) {
      return Sh(dir, "cmp -s -n " + std::to_string(count * 512) + " -i " +
                         std::to_string(first * 512) + " d.img a.bin")
                 .exitCode == 0;
    };
    for (const auto& [first, count] : done) {
      EXPECT_TRUE(same(first, count)) << "sectors " << first << "+" << count << "\n" << text;
    }
    const Result resumed = RunBrimlet(args, {dir.path(), env});
    EXPECT_EQ(resumed.exitCode, 0) << resumed.err;
    EXPECT_EQ(Sh(dir, "cmp d.img a.bin").exitCode, 0);
  }
}

}  // namespace

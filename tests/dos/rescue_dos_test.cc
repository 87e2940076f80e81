// The rescue map in BRIMLET.COM under DOSBox: DOS's own file services on
// the host folder, where a rename cannot replace a file. A dump keeps its
// map; a resume from a map that leaves sectors unread rewrites those and
// only those, and the map ends in its place, also when a run before left
// only the new map behind.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>

#include "dos/dosbox_harness.h"

namespace {

namespace fs = std::filesystem;

constexpr int kCylinders = 6;
constexpr int kHeads = 16;
constexpr int kSectors = 63;
constexpr int kCount = 200;
constexpr size_t kSector = 512;

// Every sector its own bytes: its number, then a running pattern.
std::string Image() {
  std::string bytes(size_t(kCylinders) * kHeads * kSectors * kSector, '\0');
  uint32_t state = 0x2545F491u;
  for (size_t s = 0; s < bytes.size() / kSector; ++s) {
    bytes[s * kSector] = static_cast<char>(s);
    bytes[s * kSector + 1] = static_cast<char>(s >> 8);
    for (size_t i = 2; i < kSector; ++i) {
      state = state * 1664525u + 1013904223u;
      bytes[s * kSector + i] = static_cast<char>(state >> 24);
    }
  }
  return bytes;
}

// The map's own lines (comments and status line) with new blocks: sectors
// 10-12 failed, 150-159 not tried, the rest read.
std::string Unfinished(const std::string& map) {
  std::string head;
  std::istringstream lines(map);
  bool statusSeen = false;
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line[0] != '#') {
      if (statusSeen) break;
      statusSeen = true;
    }
    head += line + "\n";
  }
  auto block = [](int from, int to, char status) {
    char text[48];
    std::snprintf(text, sizeof text, "0x%08X  0x%08X  %c\n", from * 512, (to - from) * 512, status);
    return std::string(text);
  };
  return head + block(0, 10, '+') + block(10, 13, '-') + block(13, 150, '+') +
         block(150, 160, '?') + block(160, kCount, '+');
}

TEST(DosRescue, AResumeRewritesOnlyWhatTheMapLeavesUnread) {
  const std::string image = Image();
  const std::set<int> unread = {10, 11, 12, 150, 151, 152, 153, 154, 155, 156, 157, 158, 159};
  const std::set<int> marked = {0, 9, 13, 149, 160, kCount - 1};
  const struct {
    bool header;
    bool backwards;
    bool loneNewMap;  // the run before stopped between the delete and the rename
  } cases[] = {{true, false, false}, {false, true, true}, {true, true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.header ? "header" : "noheader") + (c.backwards ? " back" : " fwd") +
                 (c.loneNewMap ? " M.NEW alone" : " M.MAP"));
    dostest::DosBox dos(BRIMLET_COM);
    dos.PutFile("DISK.IMG", image);
    dos.AttachDisk(0x80, "DISK.IMG", kCylinders, kHeads, kSectors);
    dos.SetEnvironment("BRIMLET_MAPFILE", "M.MAP");
    const std::string args = "TOLVASK 1 0 0 1 " + std::to_string(kCount) + " A.BIN" +
                             (c.header ? "" : " NOHEADER") + (c.backwards ? " BACKWARDS" : "");
    const size_t base = c.header ? 512 : 0;

    dostest::ProgramResult first;
    ASSERT_TRUE(dos.Run(args, first));
    EXPECT_EQ(first.output, "OK\n");
    EXPECT_EQ(first.exitCode, 0);
    const std::string map = dos.ReadFile("M.MAP");
    EXPECT_NE(map.find("# brimlet dump: output=A.BIN"), std::string::npos) << map;
    EXPECT_FALSE(fs::exists(dos.Folder() / "M.NEW"));
    std::string out = dos.ReadFile("A.BIN");
    ASSERT_EQ(out.size(), base + kCount * kSector);
    EXPECT_TRUE(out.substr(base) == image.substr(0, kCount * kSector));

    // What a run stopped early leaves: a filler where it failed, zeros
    // where it did not come; and marks where the map says read.
    for (int s : unread) {
      out.replace(base + s * kSector, kSector, kSector, s < 100 ? 'F' : '\0');
    }
    for (int s : marked) out.replace(base + s * kSector, kSector, kSector, 'M');
    dos.PutFile("A.BIN", out);
    fs::remove(dos.Folder() / "M.MAP");
    dos.PutFile(c.loneNewMap ? "M.NEW" : "M.MAP", Unfinished(map));

    dostest::ProgramResult then;
    ASSERT_TRUE(dos.Run(args, then));
    EXPECT_EQ(then.exitCode, 0);
    EXPECT_EQ(then.output, "13 sectors tried, 13 read this run, 0 still missing\nOK\n");
    const std::string resumed = dos.ReadFile("A.BIN");
    ASSERT_EQ(resumed.size(), out.size());
    for (int s = 0; s < kCount; ++s) {
      const std::string want = unread.count(s) != 0 ? image.substr(s * kSector, kSector)
                                                    : out.substr(base + s * kSector, kSector);
      EXPECT_TRUE(resumed.substr(base + s * kSector, kSector) == want) << "sector " << s;
    }
    EXPECT_TRUE(resumed.substr(0, base) == out.substr(0, base)) << "the header";
    // The map in its place, every sector read; no new map left over.
    EXPECT_FALSE(fs::exists(dos.Folder() / "M.NEW"));
    const std::string finished = dos.ReadFile("M.MAP");
    ASSERT_FALSE(finished.empty());
    const fs::path copy = dos.Folder() / "FINISHED.MAP";
    std::FILE* f = std::fopen(copy.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(finished.data(), 1, finished.size(), f);
    std::fclose(f);
    EXPECT_EQ(std::system(("ddrescuelog -D '" + copy.string() + "'").c_str()), 0) << finished;
  }
}

}  // namespace

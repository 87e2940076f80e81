#include "tools/dump/rescue_map_text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "support/rescue_map_kit.h"

namespace tools::dump {
namespace {

using testing_map::Blocks;
using testing_map::Storage;

// The dump the tests run: all of a 2,048-sector disk.
DumpDescription Wanted() { return testing_map::WholeDiskDump(); }
// Its items as this program writes them.
constexpr std::string_view kItems =
    "# brimlet dump: disk=1 sectors=2048 geometry=2/16/64\n"
    "# brimlet dump: identity=image:disk.img\n"
    "# brimlet dump: start=0/0/1 count=2048 header=no filler=badf6\n"
    "# brimlet dump: output=OUT.BIN\n";

struct Outcome {
  MapRead state;
  uint32_t line;
  std::string problem;
};

// Feeds `text` in pieces of `piece` bytes into `map`, for a disk of
// `diskSectors`.
Outcome Read(std::string_view text, RescueMap& map, const DumpDescription& wanted,
             int64_t diskSectors = 2048, size_t piece = std::string_view::npos) {
  MapReader reader(map, diskSectors, wanted);
  for (size_t at = 0; at < text.size(); at += piece) {
    if (!reader.Feed(text.substr(at, piece))) break;
    if (piece == std::string_view::npos) break;
  }
  const MapRead state = reader.Finish();
  return {state, reader.Line(), std::string(reader.Problem())};
}

std::string Written(const RescueMap& map, const MapHead& head, size_t bufferSize = 64) {
  std::string text;
  std::vector<char> buffer(bufferSize);
  const bool ok = WriteMap(
      map, head, buffer,
      [](void* context, const char* data, uint16_t size) {
        static_cast<std::string*>(context)->append(data, size);
        return true;
      },
      &text);
  EXPECT_TRUE(ok);
  return text;
}

// As GNU ddrescue 1.27 wrote them, copying a 1 MiB image whose bad sectors
// its --test-mode set: 128-129, 386 and 395-397.
constexpr std::string_view kScraped =  // -n: no scraping
    "# Mapfile. Created by GNU ddrescue version 1.27\n"
    "# Command line: ddrescue -q -H bad.map -n in.img out1.img full-n.map\n"
    "# Start time:   2026-12-31 23:29:52\n"
    "# Current time: 2026-12-31 23:29:52\n"
    "# Finished\n"
    "# current_pos  current_status  current_pass\n"
    "0x00031C00     +               1\n"
    "#      pos        size  status\n"
    "0x00000000  0x00010000  +\n"
    "0x00010000  0x00000400  -\n"
    "0x00010400  0x00020000  +\n"
    "0x00030400  0x00000200  -\n"
    "0x00030600  0x00001400  /\n"
    "0x00031A00  0x00000200  -\n"
    "0x00031C00  0x000CE400  +\n";
constexpr std::string_view kStopped =  // -X1: stopped at its first error
    "# Mapfile. Created by GNU ddrescue version 1.27\n"
    "# Command line: ddrescue -q -H bad.map -X1 in.img out4.img stopped.map\n"
    "# Start time:   2026-12-31 23:29:55\n"
    "# Current time: 2026-12-31 23:29:55\n"
    "# Copying non-tried blocks... Pass 1 (forwards)\n"
    "# current_pos  current_status  current_pass\n"
    "0x00030000     ?               1\n"
    "#      pos        size  status\n"
    "0x00000000  0x00010000  +\n"
    "0x00010000  0x00010000  *\n"
    "0x00020000  0x00010000  ?\n"
    "0x00030000  0x00010000  *\n"
    "0x00040000  0x000C0000  ?\n";
constexpr std::string_view kDomain =  // -i 0x8000 -s 0x30000: sectors 64 to 447
    "# Mapfile. Created by GNU ddrescue version 1.27\n"
    "# Command line: ddrescue -q -H bad.map -i 0x8000 -s 0x30000 in.img out5.img part.map\n"
    "# Start time:   2026-12-31 23:29:55\n"
    "# Current time: 2026-12-31 23:29:55\n"
    "# Finished\n"
    "# current_pos  current_status  current_pass\n"
    "0x00031800     +               1\n"
    "#      pos        size  status\n"
    "0x00000000  0x00008000  ?\n"
    "0x00008000  0x00008000  +\n"
    "0x00010000  0x00000400  -\n"
    "0x00010400  0x00020000  +\n"
    "0x00030400  0x00000200  -\n"
    "0x00030600  0x00001000  +\n"
    "0x00031600  0x00000600  -\n"
    "0x00031C00  0x00006400  +\n"
    "0x00038000  0x000C8000  ?\n";

TEST(MapReader, ReadsDdrescueMaps) {
  struct Case {
    std::string_view text;
    int32_t first, count;
    const char* blocks;
    MapStatusLine status;
  };
  const Case cases[] = {
      {kScraped,
       0,
       2048,
       "+0-127 -128-129 +130-385 -386-386 /387-396 -397-397 +398-2047",
       {0x31C00, '+', 1}},
      {kStopped, 0, 2048, "+0-127 *128-255 ?256-383 *384-511 ?512-2047", {0x30000, '?', 1}},
      // Outside its domain ddrescue maps the input as untried.
      {kDomain,
       64,
       384,
       "+64-127 -128-129 +130-385 -386-386 +387-394 -395-397 +398-447",
       {0x31800, '+', 1}},
      // A run wider than the map's blocks: the rest stays untried.
      {kDomain,
       0,
       2048,
       "?0-63 +64-127 -128-129 +130-385 -386-386 +387-394 -395-397 +398-447 ?448-2047",
       {0x31800, '+', 1}},
  };
  for (const Case& c : cases) {
    // Whole, a byte at a time, and with CR LF line ends.
    std::string crlf;
    for (char ch : c.text) crlf += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
    for (const auto& [text, piece] :
         {std::pair{std::string(c.text), std::string_view::npos},
          std::pair{std::string(c.text), size_t{1}}, std::pair{crlf, size_t{7}}}) {
      Storage s;
      ASSERT_TRUE(s.map.Reset(c.first, c.count));
      MapReader reader(s.map, 2048, Wanted());
      for (size_t at = 0; at < text.size(); at += piece) {
        ASSERT_TRUE(reader.Feed(std::string_view(text).substr(at, piece))) << reader.Problem();
        if (piece == std::string_view::npos) break;
      }
      ASSERT_EQ(reader.Finish(), MapRead::kRead) << reader.Line() << ": " << reader.Problem();
      EXPECT_FALSE(reader.Described());
      EXPECT_EQ(Blocks(s.map), c.blocks);
      EXPECT_EQ(reader.Status().position, c.status.position);
      EXPECT_EQ(reader.Status().status, c.status.status);
      EXPECT_EQ(reader.Status().pass, c.status.pass);
    }
  }
}

TEST(MapReader, TakesTheLayoutsDdrescueTakes) {
  // Blanks and tabs of any number, blank lines, lower-case digits, a status
  // line without its pass (ddrescue before 1.20), comments anywhere, UTF-8
  // in a comment, no line end after the last line.
  const std::string text =
      "# Bilder-\xC3\x9C"
      "bersicht.img\n"
      "   \t\n"
      "  0x400 \t-\n"
      "# between\n"
      "0x0\t\t0x200 +   \n"
      "\n"
      "0X200                         0x0000000000000000000200   -\n"
      "0x400 0xffc00 ?";
  Storage s;
  ASSERT_TRUE(s.map.Reset(0, 2048));
  const Outcome o = Read(text, s.map, Wanted());
  ASSERT_EQ(o.state, MapRead::kRead) << o.line << ": " << o.problem;
  EXPECT_EQ(Blocks(s.map), "+0-0 -1-1 ?2-2047");
}

// A map is input from anywhere: each fault is refused with its line and
// what is wrong, before anything is read.
TEST(MapReader, RefusesMalformedMaps) {
  const std::string items(kItems);
  const std::string whole = "0x0 +\n0x0 0x100000 +\n";
  // The items of a dump of the first 1,024 sectors.
  std::string half = items;
  half.replace(half.find("count=2048"), 10, "count=1024");
  struct Case {
    std::string text;
    uint32_t line;
    const char* problem;
    int32_t first = 0;
    int32_t count = 2048;
  };
  const Case cases[] = {
      {"", 1, "no status line"},
      {"# Mapfile\n# only comments\n", 3, "no status line"},
      {"0x0\n", 1, "a status line that is not position, status and pass"},
      {"0x0 + 1 2\n", 1, "a status line that is not position, status and pass"},
      {"0x0 Q\n", 1, "not a status: Q"},
      {"0x0 + 0\n", 1, "not a pass: 0"},
      {"0x0 + one\n", 1, "not a pass: one"},
      {"0x100200 +\n", 1, "a position past the end of the disk"},
      {"0x0 +\n0x0 0x200\n", 2, "a line that is not position, size and status"},
      {"0x0 +\n0x0 0x200 + x\n", 2, "a line that is not position, size and status"},
      {"0x0 +\n0 0x200 +\n", 2, "not a hexadecimal number: 0"},
      {"0x0 +\n0x 0x200 +\n", 2, "not a hexadecimal number: 0x"},
      {"0x0 +\n0x0 512 +\n", 2, "not a hexadecimal number: 512"},
      {"0x0 +\n0x0 0x20g +\n", 2, "not a hexadecimal number: 0x20g"},
      {"0x0 +\n0x0 0x200 x\n", 2, "not a status: x"},
      {"0x0 +\n0x0 0x200 ++\n", 2, "not a status: ++"},
      {"0x0 +\n0x0 0x200 F\n", 2, "not a status: F"},
      {"0x0 +\n0x10000000000000000 0x200 +\n", 2, "not a hexadecimal number: 0x10000000000000000"},
      {"0x0 +\n0x0000000000000000000000000 0x200 +\n", 2, "a field longer than 24 characters"},
      {"0x0 +\n0x100 0x200 +\n", 2, "a block that is no whole number of sectors"},
      {"0x0 +\n0x0 0x1FF +\n", 2, "a block that is no whole number of sectors"},
      {"0x0 +\n0x0 0x0 +\n", 2, "an empty block"},
      {"0x0 +\n0x0 0x100200 +\n", 2, "a block past the end of the disk"},
      // Sectors from 2^32 on, which 32 bits would cut to small ones.
      {"0x0 +\n0x20000000000 0x200 +\n", 2, "a block past the end of the disk"},
      {"0x0 +\n0x0 0x20000000200 +\n", 2, "a block past the end of the disk"},
      // Sizes that would overflow 64 bits when added.
      {"0x0 +\n0xFFFFFFFFFFFFFE00 0xFFFFFFFFFFFFFE00 +\n", 2, "a block past the end of the disk"},
      {"0x0 +\n0x0 0x400 +\n0x200 0x200 -\n", 3, "a block overlapping the one before"},
      {"0x0 +\n0x0 0x200 +\n0x400 0x200 -\n", 3, "a gap before this block"},
      {"0x0 +\n0x400 0x200 -\n0x0 0x200 +\n", 3, "a block overlapping the one before"},
      // ddrescue's maps: outside this dump's run, untried blocks only.
      {whole, 2, "a block tried outside the dump's sectors 100 to 199", 100, 100},
      {"0x0 +\n0x0 0xC800 ?\n0xC800 0x200 -\n", 3,
       "a block tried outside the dump's sectors 0 to 99", 0, 100},
      // Binary junk, and line ends.
      {"0x0 +\n\x01\n", 2, "not text: byte 0x01"},
      {std::string("# a comment \0 with a NUL\n", 25), 1, "not text: byte 0x00"},
      {"0x0 +\n0x0 0x200 +\x7F\n", 2, "not text: byte 0x7F"},
      {"0x0 +\n0x0 0x200 \xC3\x9C\n", 2, "not text: byte 0xC3"},
      {"0x0 +\r\n0x0 0x200 +\rx\n", 2, "a carriage return inside a line"},
      {"0x0 +\n\x1B[2J\n", 2, "not text: byte 0x1B"},
      // This program's lines, held against the dump's own.
      {"# brimlet dump: colour=red\n", 1, "the dump's description is damaged"},
      {"# brimlet dump:disk=1\n", 1, "the dump's description is damaged"},
      {"# brimlet dump: disk=1 disk=2\n", 1, "the dump's description is damaged"},
      {"# brimlet dump: disk=1\n", 1, "the dump's description is damaged"},
      {"# brimlet dump: disk=1  sectors=2048\n", 1, "the dump's description is damaged"},
      {items.substr(0, items.rfind("# brimlet")) + "# brimlet dump: output=\xC3\x9C\n", 4,
       "not text: byte 0xC3"},
      {items.substr(0, items.find("# brimlet", 1)) + "0x0 +\n", 2,
       "the dump's description lacks identity"},
      {items.substr(0, items.rfind("# brimlet")) + "0x0 +\n", 4,
       "the dump's description lacks output"},
      {items + "# brimlet dump: output=X\n", 5, "the dump's description has a line too many"},
      {"0x0 +\n" + items, 2, "the dump's description after the status line"},
      // A map of this program's covers its run exactly.
      {items + "0x0 +\n0x200 0xFFE00 +\n", 6,
       "the first block is not at the dump's first sector 0"},
      {items + "0x0 +\n0x0 0x200 +\n", 7, "the blocks end before the dump's last sector 2047"},
      {items + "0x0 +\n", 6, "the blocks end before the dump's last sector 2047"},
      {half + "0x0 +\n0x0 0x80200 +\n", 6, "a block past the dump's last sector 1023", 0, 1024},
  };
  for (const Case& c : cases) {
    Storage s;
    ASSERT_TRUE(s.map.Reset(c.first, c.count));
    DumpDescription wanted = Wanted();
    wanted.count = c.count;
    const Outcome o = Read(c.text, s.map, wanted);
    EXPECT_EQ(o.state, MapRead::kRefused) << c.text;
    EXPECT_EQ(o.line, c.line) << c.text;
    EXPECT_EQ(o.problem, c.problem) << c.text;
  }
}

TEST(MapReader, RefusesWhatItCannotHold) {
  // One-sector blocks of alternating states: 16 bytes hold the untried
  // rest (2 bytes) and 14 of them; the 15th, on line 16, does not fit.
  std::string text = "0x0 +\n";
  for (int i = 0; i < 20; ++i) {
    char line[40];
    std::snprintf(line, sizeof line, "0x%X 0x200 %c\n", i * 512, i % 2 == 0 ? '+' : '-');
    text += line;
  }
  Storage s(16);
  ASSERT_TRUE(s.map.Reset(0, 2048));
  const Outcome o = Read(text, s.map, Wanted());
  EXPECT_EQ(o.state, MapRead::kRefused);
  EXPECT_EQ(o.line, 16u);
  EXPECT_EQ(o.problem, "more blocks than this program can hold");

  // A file past 1 MiB is refused where it passes it, without reading on.
  std::string huge = "0x0 +\n";
  while (huge.size() <= kMaxMapFileBytes) huge += "# " + std::string(97, 'x') + "\n";
  ASSERT_TRUE(s.map.Reset(0, 2048));
  const Outcome big = Read(huge, s.map, Wanted());
  EXPECT_EQ(big.state, MapRead::kRefused);
  // After the 6 bytes of line 1, lines of 100: the byte past 1 MiB is in
  // this one.
  EXPECT_EQ(big.line, 2 + (kMaxMapFileBytes + 1 - 7) / 100);
  EXPECT_EQ(big.problem, "the map is longer than 1 MiB");
}

TEST(MapReader, TellsWhichItemDiffers) {
  Storage s;
  ASSERT_TRUE(s.map.Reset(0, 2048));
  const DumpDescription recorded = Wanted();
  MapHead head{"brimlet BM 1.6", {}, &recorded, {0, '?', 1}};
  const std::string text = Written(s.map, head);

  struct Case {
    MapItem item;
    const char* value;  // the map's
    void (*change)(DumpDescription&);
  };
  const Case cases[] = {
      {MapItem::kNone, "", [](DumpDescription&) {}},
      {MapItem::kDisk, "1", [](DumpDescription& d) { d.disk = "PM"; }},
      {MapItem::kSectors, "2048", [](DumpDescription& d) { d.totalSectors = 2049; }},
      {MapItem::kSectors, "2048", [](DumpDescription& d) { d.totalSectors = 20480; }},
      {MapItem::kSectors, "2048", [](DumpDescription& d) { d.totalSectors = 204; }},
      {MapItem::kGeometry, "2/16/64", [](DumpDescription& d) { d.heads = 15; }},
      {MapItem::kIdentity, "image:disk.img",
       [](DumpDescription& d) { d.identity = "image:other.img"; }},
      {MapItem::kIdentity, "image:disk.img",
       [](DumpDescription& d) { d.identity = "image:disk.im"; }},
      // Nothing known on this side: nothing to compare.
      {MapItem::kNone, "", [](DumpDescription& d) { d.identity = ""; }},
      {MapItem::kStart, "0/0/1", [](DumpDescription& d) { d.sector = 2; }},
      {MapItem::kCount, "2048", [](DumpDescription& d) { d.count = 100; }},
      {MapItem::kHeader, "no", [](DumpDescription& d) { d.header = true; }},
      {MapItem::kFiller, "badf6", [](DumpDescription& d) { d.filler = Filler::kText; }},
      {MapItem::kOutput, "OUT.BIN", [](DumpDescription& d) { d.output = "OUT.BI"; }},
      {MapItem::kOutput, "OUT.BIN", [](DumpDescription& d) { d.output = "OUT.BIN2"; }},
      {MapItem::kOutput, "OUT.BIN", [](DumpDescription& d) { d.output = "out.bin"; }},
      // The first that differs is named.
      {MapItem::kSectors, "2048",
       [](DumpDescription& d) {
         d.totalSectors = 1;
         d.output = "X";
       }},
  };
  for (const Case& c : cases) {
    DumpDescription wanted = Wanted();
    c.change(wanted);
    Storage r;
    ASSERT_TRUE(r.map.Reset(0, 2048));
    MapReader reader(r.map, 2048, wanted);
    reader.Feed(text);
    const MapRead state = reader.Finish();
    EXPECT_EQ(state, c.item == MapItem::kNone ? MapRead::kRead : MapRead::kDiffers)
        << ItemKey(c.item) << " " << reader.Problem();
    EXPECT_EQ(reader.Differing(), c.item) << ItemKey(c.item);
    EXPECT_TRUE(reader.Described());
    if (c.item != MapItem::kNone) {
      EXPECT_EQ(reader.RecordedValue(), c.value) << ItemKey(c.item);
      // No block is taken from a map of another dump.
      EXPECT_EQ(Blocks(r.map), "?0-2047");
    }
  }

  // A map that knows no identity matches any.
  DumpDescription unknown = Wanted();
  unknown.identity = "";
  head.dump = &unknown;
  Storage r;
  ASSERT_TRUE(r.map.Reset(0, 2048));
  EXPECT_EQ(Read(Written(s.map, head), r.map, Wanted()).state, MapRead::kRead);
}

TEST(MapText, WritesDdrescuesFormat) {
  Storage s;
  ASSERT_TRUE(s.map.Reset(0, 2048));
  ASSERT_TRUE(s.map.Mark(0, 128, BlockStatus::kFinished));
  ASSERT_TRUE(s.map.Mark(128, 2, BlockStatus::kFailed));
  const std::string_view notes[] = {"Command line: brimlet TOLVASK 1 0 0 1 2048 OUT.BIN\tx"};
  const DumpDescription d = Wanted();
  const MapHead head{"brimlet BM 1.6", notes, &d, {0x10400, '?', 1}};
  const std::string expected = std::string(
                                   "# Mapfile. Created by brimlet BM 1.6\n"
                                   "# Command line: brimlet TOLVASK 1 0 0 1 2048 OUT.BIN?x\n") +
                               std::string(kItems) +
                               "# current_pos  current_status  current_pass\n"
                               "0x00010400     ?               1\n"
                               "#      pos        size  status\n"
                               "0x00000000  0x00010000  +\n"
                               "0x00010000  0x00000400  -\n"
                               "0x00010400  0x000EFC00  ?\n";
  // The same text whatever the size of the pieces.
  for (size_t size : {1, 7, 64, 4096}) EXPECT_EQ(Written(s.map, head, size), expected);

  // Positions past 4 GiB take more digits; the last sector of 2^31.
  ASSERT_TRUE(s.map.Reset(0x7FFFFFFE, 1));
  const MapHead bare{"x", {}, nullptr, {uint64_t{0x7FFFFFFE} << 9, '+', 12}};
  EXPECT_EQ(Written(s.map, bare),
            "# Mapfile. Created by x\n"
            "# current_pos  current_status  current_pass\n"
            "0xFFFFFFFC00     +               12\n"
            "#      pos        size  status\n"
            "0xFFFFFFFC00  0x00000200  ?\n");

  // A sink that fails ends the writing.
  int calls = 0;
  std::vector<char> buffer(16);
  EXPECT_FALSE(WriteMap(
      s.map, head, buffer,
      [](void* context, const char*, uint16_t) {
        ++*static_cast<int*>(context);
        return false;
      },
      &calls));
  EXPECT_EQ(calls, 1);
}

// What this program writes it reads back as it was, texts of any bytes and
// length included, and numbers up to their limits.
TEST(MapText, RoundTrips) {
  const std::string longName = "/media/rescue/" + std::string(300, 'n') + " 100% \xC3\x9C\x01.img";
  DumpDescription d = Wanted();
  d.disk = "SS";
  d.totalSectors = 0x7FFFFFFF;
  d.cylinders = 16383;
  d.heads = 16;
  d.sectors = 63;
  d.identity = "ata:QEMU HARDDISK/QM00001";
  d.cylinder = 1000;
  d.head = 15;
  d.sector = 63;
  d.count = 0x7FFFFFFF - 1000;
  d.header = true;
  d.filler = Filler::kText;
  d.output = longName;

  Storage s;
  ASSERT_TRUE(s.map.Reset(1000, d.count));
  ASSERT_TRUE(s.map.Mark(1000, 5000, BlockStatus::kFinished));
  ASSERT_TRUE(s.map.Mark(6000, 1, BlockStatus::kFailed));
  ASSERT_TRUE(s.map.Mark(6001, 3, BlockStatus::kUntrimmed));
  ASSERT_TRUE(s.map.Mark(6004, 7, BlockStatus::kUnscraped));
  ASSERT_TRUE(s.map.Mark(0x7FFFFFFE, 1, BlockStatus::kFinished));
  const MapHead head{"brimlet BM 1.6", {}, &d, {uint64_t{6001} << 9, '-', 3}};
  const std::string text = Written(s.map, head);

  Storage r;
  ASSERT_TRUE(r.map.Reset(1000, d.count));
  MapReader reader(r.map, d.totalSectors, d);
  // In pieces that cut the long item line anywhere.
  for (size_t at = 0; at < text.size(); at += 97) {
    ASSERT_TRUE(reader.Feed(std::string_view(text).substr(at, 97))) << reader.Problem();
  }
  ASSERT_EQ(reader.Finish(), MapRead::kRead) << reader.Line() << ": " << reader.Problem();
  EXPECT_TRUE(reader.Described());
  EXPECT_EQ(Blocks(r.map), Blocks(s.map));
  EXPECT_EQ(reader.Status().position, uint64_t{6001} << 9);
  EXPECT_EQ(reader.Status().status, '-');
  EXPECT_EQ(reader.Status().pass, 3);
  // The same name but for its last byte differs.
  std::string other = longName;
  other.back() = 'G';
  d.output = other;
  Storage o;
  ASSERT_TRUE(o.map.Reset(1000, d.count));
  MapReader differs(o.map, d.totalSectors, d);
  differs.Feed(text);
  EXPECT_EQ(differs.Finish(), MapRead::kDiffers);
  EXPECT_EQ(differs.Differing(), MapItem::kOutput);
  // A long name is compared whole, and shown by its start.
  EXPECT_EQ(differs.RecordedValue(), longName.substr(0, MapReader::kShownText));
  EXPECT_TRUE(differs.ValueCut());
  // Its blanks, '%' and bytes past ASCII are written %XX, and shown undone.
  d.output = "ab";
  Storage p;
  ASSERT_TRUE(p.map.Reset(1000, d.count));
  MapReader shown(p.map, d.totalSectors, d);
  shown.Feed(text);
  EXPECT_EQ(shown.Finish(), MapRead::kDiffers);
  const std::string tail = text.substr(text.find(std::string(300, 'n')) + 300);
  EXPECT_EQ(tail.substr(0, tail.find('\n')), "%20100%25%20%C3%9C%01.img");
}

}  // namespace
}  // namespace tools::dump

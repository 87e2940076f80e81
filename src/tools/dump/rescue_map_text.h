// The mapfile of a dump: GNU ddrescue's text, so that ddrescue and
// ddrescuelog read what this program writes and this program reads what
// they write, with comment lines of its own that name the dump:
//
//   # Mapfile. Created by brimlet BM 1.6
//   # brimlet dump: disk=1 sectors=65520 geometry=65/16/63
//   # brimlet dump: identity=QEMU%20HARDDISK/QM00001
//   # brimlet dump: start=0/0/1 count=200 header=yes filler=badf6
//   # brimlet dump: output=OUT.BIN
//   # current_pos  current_status  current_pass
//   0x00019000     +               1
//   #      pos        size  status
//   0x00000000  0x00019000  +
//
// Positions and sizes are bytes of the disk, in hexadecimal. The status line
// gives where the last run stood, what it was doing (ddrescue's `?*/-FG+`)
// and its pass. This program's lines hold KEY=VALUE items, parted by one
// blank, always these and in this order; in a text (identity, output) every
// byte outside `!` to `~`, and `%` itself, is written %XX in upper-case
// hexadecimal, so that a name may hold blanks. They are not parsed: the
// reader holds them against the lines this dump would have, character by
// character, and names the item of the first difference. That needs no
// room for a long name and no number parsing, which counts in a 16-bit
// build where every byte of code is taken from the map's memory.
//
// A map is read as input from anywhere: it may come from ddrescue, from
// another machine, or be damaged. The reader is fed the file in pieces and
// keeps no copy of it.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "frame/text.h"
#include "tools/dump/rescue_map.h"

namespace tools::dump {

// The longest map file read. A map that this program can hold is far
// shorter; a longer one is refused rather than read to its end.
inline constexpr uint32_t kMaxMapFileBytes = uint32_t{1} << 20;

// The block an unreadable sector becomes: the text block, or BAD00's zeros,
// or BADF6's F6h bytes. In a map: "text", "bad00", "badf6".
enum class Filler : uint8_t { kText, kZeros, kF6 };

// The dump a map records, as this program's comment lines name it. Texts are
// views of the caller's own values.
struct DumpDescription {
  std::string_view disk;     // the designator: "1" to "8", "PM", "PS", "SM", "SS"
  int32_t totalSectors = 0;  // the size the disk reports, as DiskInfo has it
  int32_t cylinders = 0;     // the working geometry
  int32_t heads = 0;
  int32_t sectors = 0;
  // What tells this disk from another of its size and geometry (an image,
  // an IDE drive's model and serial); empty when nothing does.
  std::string_view identity;
  int32_t cylinder = 0;  // the run's first sector
  int32_t head = 0;
  int32_t sector = 0;
  int32_t count = 0;
  bool header = true;
  Filler filler = Filler::kText;
  std::string_view output;  // the output's name as given
};

// The items, in the order the map gives them.
enum class MapItem : uint8_t {
  kNone,
  kDisk,
  kSectors,   // totalSectors
  kGeometry,  // cylinders/heads/sectors
  kIdentity,  // compared only when both sides know one
  kStart,     // cylinder/head/sector
  kCount,
  kHeader,
  kFiller,
  kOutput,
};
// The item's key in the map: "disk", "sectors", ...; empty for kNone.
std::string_view ItemKey(MapItem item);

// This program's comment lines for a dump, a character at a time: what
// WriteMap writes, and what MapReader holds a map's lines against, so that
// the two cannot drift apart.
class DescriptionText {
 public:
  explicit DescriptionText(const DumpDescription& dump) : dump_(dump) {}
  // The next character, or -1 after the last line end.
  int Next();
  // The item of the last character given: of its key from the key's first
  // character to its value's last; kNone before the first.
  MapItem Item() const { return static_cast<MapItem>(item_); }
  // The last character given was of a value.
  bool InValue() const { return inValue_; }

 private:
  const DumpDescription& dump_;
  const char* format_ = nullptr;  // what is still to come; null before the start
  std::string_view text_;         // of the value being given
  frame::Text<12> digits_;
  uint8_t digitsGiven_ = 0;
  uint8_t texts_ = 0;  // values given of each kind
  uint8_t numbers_ = 0;
  uint8_t escape_ = 0;  // digits of a %XX still to give
  uint8_t byte_ = 0;
  uint8_t item_ = 0;
  bool inValue_ = false;
};

// The status line.
struct MapStatusLine {
  uint64_t position = 0;  // bytes of the disk
  char status = '?';      // one of ddrescue's ? * / - F G +
  int32_t pass = 1;       // 1 when the line gives none (older ddrescue)
};

enum class MapRead : uint8_t {
  kReading,  // fed so far, no fault found
  kRead,     // read to its end: the map holds its blocks
  kRefused,  // malformed: Line() and Problem()
  kDiffers,  // records another dump: Differing()
};

class MapReader {
 public:
  // Reads into `map`, which the caller has Reset to this dump's run: the
  // map's blocks are marked in it. Blocks past `diskSectors` (at most
  // 2^32 - 1) are refused. `wanted` is this dump; the caller keeps what its
  // views show.
  MapReader(RescueMap& map, int64_t diskSectors, const DumpDescription& wanted);
  MapReader(const MapReader&) = delete;
  MapReader& operator=(const MapReader&) = delete;

  // The next piece of the file. False once reading has ended: refused, or
  // the dump differs.
  bool Feed(std::string_view piece);
  // After the last piece: the outcome.
  MapRead Finish();
  MapRead State() const { return state_; }

  // kRefused: the line, counted from 1, and what is wrong with it, as
  // "MAP:LINE: PROBLEM" shows them. A fault found at the end of the file
  // names the line after the last.
  uint32_t Line() const { return lines_ + 1; }
  std::string_view Problem() const { return problem_; }

  // The map has this program's comment lines. A map without them (one
  // ddrescue wrote) is read all the same, its blocks checked against the
  // run: outside it, only untried blocks are taken (ddrescue maps the whole
  // of its input).
  bool Described() const { return described_; }
  // kDiffers: the first item in which the map's dump is not this one, and
  // its value in the map, %XX undone, at most kShownText characters
  // (ValueCut when there were more).
  MapItem Differing() const { return differing_; }
  std::string_view RecordedValue() const { return value_; }
  bool ValueCut() const { return valueCut_; }
  static constexpr uint16_t kShownText = 48;

  const MapStatusLine& Status() const { return status_; }

 private:
  enum class Kind : uint8_t { kStart, kCommentHead, kComment, kDescription, kDiffering, kFields };
  static constexpr uint16_t kTokenMax = 24;

  bool Take(uint8_t c);
  bool EndLine();
  bool DescriptionChar(uint8_t c);
  void Keep(uint8_t c);
  bool FieldChar(uint8_t c);
  bool EndField();
  bool EndStatusLine();
  bool EndBlockLine();
  bool Refuse(std::string_view problem, std::string_view detail = {});
  bool RefuseAt(std::string_view problem, int32_t sector);

  RescueMap& map_;
  const uint32_t diskSectors_;
  const DumpDescription& wanted_;
  DescriptionText expected_;
  MapRead state_ = MapRead::kReading;
  uint32_t lines_ = 0;  // ended so far
  uint32_t bytes_ = 0;
  frame::Text<64> problem_;

  // The line being read.
  Kind kind_ = Kind::kStart;
  bool pendingCr_ = false;
  uint8_t matched_ = 0;  // of the description's prefix
  uint8_t fields_ = 0;
  char fieldStatus_ = 0;
  frame::Text<kTokenMax> token_;
  uint64_t position_ = 0;
  uint64_t size_ = 0;

  // This program's lines.
  bool described_ = false;
  bool skipValue_ = false;   // a value not compared: this dump knows no identity
  bool valueStart_ = false;  // the next character begins a value
  MapItem differing_ = MapItem::kNone;
  uint8_t escape_ = 0;  // digits of a %XX in the kept value still to come
  uint8_t escaped_ = 0;
  frame::Text<kShownText> value_;
  bool valueCut_ = false;

  // The blocks.
  bool statusSeen_ = false;
  bool anyBlock_ = false;
  uint32_t end_ = 0;  // in sectors, where the last block ended
  MapStatusLine status_;
};

// What a map begins with.
struct MapHead {
  std::string_view maker;  // "# Mapfile. Created by " and this
  // Further comment lines (command line, times), control characters shown
  // as '?'.
  std::span<const std::string_view> notes;
  const DumpDescription* dump = nullptr;  // this program's lines; none when null
  MapStatusLine status;
  std::string_view commandLine;  // after the maker's line: "# Command line: " and
                                 // this; none when empty
};

// Takes the next `size` bytes of the map text; false when they could not be
// stored, which ends the writing.
using MapSink = bool (*)(void* context, const char* data, uint16_t size);

// Writes the map text through `sink`, in pieces of up to `buffer`'s size
// gathered in it. False when the sink failed.
bool WriteMap(const RescueMap& map, const MapHead& head, std::span<char> buffer, MapSink sink,
              void* context);

}  // namespace tools::dump

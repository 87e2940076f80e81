#include "tools/dump/rescue_map_text.h"

#include <algorithm>

namespace tools::dump {
namespace {

// What begins each of this program's lines.
constexpr std::string_view kDescriptionPrefix = "# brimlet dump:";
// The lines: \1 stands for a text, \2 for a number, both taken in order;
// each '=' begins an item's value, which ends at a blank or the line end.
constexpr const char kDescriptionFormat[] =
    "# brimlet dump: disk=\1 sectors=\2 geometry=\2/\2/\2\n"
    "# brimlet dump: identity=\1\n"
    "# brimlet dump: start=\2/\2/\2 count=\2 header=\1 filler=\1\n"
    "# brimlet dump: output=\1\n";
constexpr std::string_view kCurrentStates = "?*/-FG+";
constexpr int kSectorShift = 9;
constexpr uint64_t kInSector = 511;
constexpr int kMostHexDigits = 16;
constexpr char kHexDigits[] = "0123456789ABCDEF";

constexpr std::string_view kItemKeys[] = {"",      "disk",  "sectors", "geometry", "identity",
                                          "start", "count", "header",  "filler",   "output"};
constexpr std::string_view kFillerWords[] = {"text", "bad00", "badf6"};

bool IsBlank(uint8_t c) { return c == ' ' || c == '\t'; }

int HexValue(uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  c |= 0x20;  // lower case
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// "0x" and hexadecimal digits, upper or lower case, up to 64 bits.
bool ParseHex(std::string_view token, uint64_t& value) {
  if (token.size() < 3 || token[0] != '0' || (token[1] | 0x20) != 'x') return false;
  value = 0;
  int digits = 0;
  for (size_t i = 2; i < token.size(); ++i) {
    const int d = HexValue(static_cast<uint8_t>(token[i]));
    if (d < 0) return false;
    if (value != 0 || d != 0) ++digits;
    if (digits > kMostHexDigits) return false;
    value = value << 4 | static_cast<uint64_t>(d);
  }
  return true;
}

// A pass: decimal digits, from 1.
bool ParsePass(std::string_view token, int32_t& pass) {
  pass = 0;
  for (char c : token) {
    if (c < '0' || c > '9' || pass > 99999999) return false;
    pass = pass * 10 + (c - '0');
  }
  return pass > 0;
}

}  // namespace

std::string_view ItemKey(MapItem item) {
  const auto i = static_cast<size_t>(item);
  return i < sizeof kItemKeys / sizeof kItemKeys[0] ? kItemKeys[i] : std::string_view();
}

int DescriptionText::Next() {
  if (format_ == nullptr) format_ = kDescriptionFormat;
  while (true) {
    if (escape_ > 0) {
      --escape_;
      return kHexDigits[escape_ > 0 ? byte_ >> 4 : byte_ & 0xF];
    }
    if (!text_.empty()) {
      // Every byte outside '!' to '~', and '%', as %XX.
      const uint8_t b = static_cast<uint8_t>(text_[0]);
      text_.remove_prefix(1);
      if (b > ' ' && b < 0x7F && b != '%') return b;
      byte_ = b;
      escape_ = 2;
      return '%';
    }
    if (digitsGiven_ < digits_.size()) return digits_[digitsGiven_++];
    const char c = *format_;
    if (c == '\0') return -1;
    ++format_;
    if (c == '\1') {
      const DumpDescription& d = dump_;
      const std::string_view texts[] = {d.disk, d.identity, d.header ? "yes" : "no",
                                        kFillerWords[static_cast<uint8_t>(d.filler) % 3], d.output};
      text_ = texts[texts_++];
      continue;
    }
    if (c == '\2') {
      const DumpDescription& d = dump_;
      const int32_t numbers[] = {d.totalSectors, d.cylinders, d.heads,  d.sectors,
                                 d.cylinder,     d.head,      d.sector, d.count};
      digits_.Clear();
      frame::AppendDecimal(digits_, numbers[numbers_++]);
      digitsGiven_ = 0;
      continue;
    }
    if (c == '=') {
      ++item_;
      inValue_ = true;
    } else if (c == ' ' || c == '\n') {
      inValue_ = false;
    }
    return c;
  }
}

// ---------------------------------------------------------------------------
// Reading

MapReader::MapReader(RescueMap& map, int64_t diskSectors, const DumpDescription& wanted)
    : map_(map),
      diskSectors_(static_cast<uint32_t>(std::clamp<int64_t>(diskSectors, 0, 0xFFFFFFFF))),
      wanted_(wanted),
      expected_(wanted) {}

bool MapReader::Refuse(std::string_view problem, std::string_view detail) {
  problem_.Clear();
  problem_ += problem;
  problem_ += detail;
  state_ = MapRead::kRefused;
  return false;
}

bool MapReader::RefuseAt(std::string_view problem, int32_t sector) {
  Refuse(problem);
  frame::AppendDecimal(problem_, sector);
  return false;
}

bool MapReader::Feed(std::string_view piece) {
  for (char c : piece) {
    if (!Take(static_cast<uint8_t>(c))) return false;
  }
  return true;
}

bool MapReader::Take(uint8_t c) {
  if (state_ != MapRead::kReading) return false;
  if (++bytes_ > kMaxMapFileBytes) return Refuse("the map is longer than 1 MiB");
  if (pendingCr_) {
    pendingCr_ = false;
    if (c != '\n') return Refuse("a carriage return inside a line");
  }
  if (c == '\r') {
    pendingCr_ = true;
    return true;
  }
  if (c == '\n') return EndLine();
  // Other tools' comments may hold names in UTF-8; nothing else may.
  const bool inComment = kind_ == Kind::kComment || kind_ == Kind::kCommentHead;
  if ((c < 0x20 && c != '\t') || c == 0x7F || (c >= 0x80 && !inComment)) {
    const char byte[] = {'0', 'x', kHexDigits[c >> 4], kHexDigits[c & 0xF]};
    return Refuse("not text: byte ", std::string_view(byte, sizeof byte));
  }
  switch (kind_) {
    case Kind::kStart:
      if (IsBlank(c)) return true;
      kind_ = c == '#' ? Kind::kCommentHead : Kind::kFields;
      if (c != '#') return FieldChar(c);
      matched_ = 0;
      [[fallthrough]];
    case Kind::kCommentHead:
      if (c != static_cast<uint8_t>(kDescriptionPrefix[matched_])) {
        kind_ = Kind::kComment;
      } else if (++matched_ == kDescriptionPrefix.size()) {
        if (statusSeen_) return Refuse("the dump's description after the status line");
        // The expected text is at the start of a line: past its prefix.
        for (size_t i = 0; i < kDescriptionPrefix.size(); ++i) {
          if (expected_.Next() < 0) return Refuse("the dump's description has a line too many");
        }
        kind_ = Kind::kDescription;
        described_ = true;
      }
      return true;
    case Kind::kComment:
      return true;
    case Kind::kDescription:
    case Kind::kDiffering:
      return DescriptionChar(c);
    case Kind::kFields:
      return FieldChar(c);
  }
  return true;
}

bool MapReader::EndLine() {
  if (kind_ == Kind::kDescription || kind_ == Kind::kDiffering) {
    if (!DescriptionChar('\n')) return false;
  } else if (kind_ == Kind::kFields) {
    if (!token_.empty() && !EndField()) return false;
    if (!(statusSeen_ ? EndBlockLine() : EndStatusLine())) return false;
  }
  kind_ = Kind::kStart;
  fields_ = 0;
  token_.Clear();
  ++lines_;
  return true;
}

// ---- this program's lines

// Keeps a character of the value being read, %XX undone, for the message.
void MapReader::Keep(uint8_t c) {
  if (escape_ > 0) {
    escaped_ = static_cast<uint8_t>(escaped_ << 4 | (HexValue(c) & 0xF));
    if (--escape_ > 0) return;
    c = escaped_;
  } else if (c == '%') {
    escape_ = 2;
    return;
  }
  if (value_.size() == kShownText) valueCut_ = true;
  value_ += static_cast<char>(c);
}

// The lines are held against this dump's own, character by character
// (`c` is '\n' at a line end): so a long name needs no room, and the first
// difference names its item.
bool MapReader::DescriptionChar(uint8_t c) {
  const bool ends = c == '\n' || IsBlank(c);
  if (kind_ == Kind::kDiffering) {
    // The rest of the differing value, for the message.
    if (!ends) {
      Keep(c);
      return true;
    }
    state_ = MapRead::kDiffers;
    return false;
  }
  if (skipValue_ && c != '\n') return true;
  skipValue_ = false;
  const bool starts = valueStart_;
  valueStart_ = false;
  if (starts && c == '\n' && expected_.Item() == MapItem::kIdentity) {
    // The map knows no identity: nothing to compare.
    int e = 0;
    while ((e = expected_.Next()) != '\n' && e >= 0) {
    }
    return true;
  }
  const int e = expected_.Next();
  if (e == static_cast<int>(c)) {
    if (c == '=') {
      value_.Clear();
      valueCut_ = false;
      escape_ = 0;
      valueStart_ = true;
      // This dump knows no identity: nothing to compare.
      skipValue_ = expected_.Item() == MapItem::kIdentity && wanted_.identity.empty();
    } else if (expected_.InValue()) {
      Keep(c);
    }
    return true;
  }
  // A value of another dump, or a line that is not this program's: a
  // difference outside the values, or where both values ended.
  const bool expectedEnds = e == ' ' || e == '\n';
  if (expected_.Item() == MapItem::kNone || (!expected_.InValue() && !expectedEnds) ||
      (expectedEnds && ends)) {
    return Refuse("the dump's description is damaged");
  }
  differing_ = expected_.Item();
  kind_ = Kind::kDiffering;
  return DescriptionChar(c);
}

// ---- the status line and the blocks

bool MapReader::FieldChar(uint8_t c) {
  if (IsBlank(c)) return token_.empty() || EndField();
  if (token_.size() == kTokenMax) return Refuse("a field longer than 24 characters");
  token_ += static_cast<char>(c);
  return true;
}

bool MapReader::EndField() {
  const std::string_view t = token_;
  const uint8_t field = fields_++;
  // The status line: position, status, pass; a block: position, size,
  // status. More fields fail the line's count when it ends.
  if (statusSeen_ ? field == 2 : field == 1) {
    const std::string_view states = statusSeen_ ? "+-?*/" : kCurrentStates;
    fieldStatus_ = t[0];
    if (t.size() != 1 || states.find(t[0]) == std::string_view::npos) {
      return Refuse("not a status: ", t);
    }
  } else if (field == 2) {
    if (!ParsePass(t, status_.pass)) return Refuse("not a pass: ", t);
  } else if (field < 2 && !ParseHex(t, field == 0 ? position_ : size_)) {
    return Refuse("not a hexadecimal number: ", t);
  }
  token_.Clear();
  return true;
}

bool MapReader::EndStatusLine() {
  if (fields_ < 2 || fields_ > 3) {
    return Refuse("a status line that is not position, status and pass");
  }
  if (position_ > static_cast<uint64_t>(diskSectors_) << kSectorShift) {
    return Refuse("a position past the end of the disk");
  }
  status_.position = position_;
  status_.status = fieldStatus_;
  statusSeen_ = true;
  if (!described_ || expected_.Next() < 0) return true;
  // Its lines end between items: the next is the first one missing.
  return Refuse("the dump's description lacks ",
                ItemKey(static_cast<MapItem>(static_cast<int>(expected_.Item()) + 1)));
}

bool MapReader::EndBlockLine() {
  if (fields_ != 3) return Refuse("a line that is not position, size and status");
  if (((position_ | size_) & kInSector) != 0) {
    return Refuse("a block that is no whole number of sectors");
  }
  if (size_ == 0) return Refuse("an empty block");
  // Sector numbers are 32-bit here: from 2^32 on they are past any disk.
  const uint32_t first = static_cast<uint32_t>(position_ >> kSectorShift);
  const uint32_t count = static_cast<uint32_t>(size_ >> kSectorShift);
  if (((position_ | size_) >> (32 + kSectorShift)) != 0 || first > diskSectors_ ||
      count > diskSectors_ - first) {
    return Refuse("a block past the end of the disk");
  }
  const uint32_t end = first + count;
  if (anyBlock_ && first != end_) {
    return Refuse(first < end_ ? "a block overlapping the one before" : "a gap before this block");
  }

  const BlockStatus status = static_cast<BlockStatus>(fieldStatus_);
  const int32_t runFirst = map_.First();
  const int32_t runLast = runFirst + (map_.Count() - 1);
  // The run lies within sectors 0 to 2^31 - 1.
  const uint32_t lo = static_cast<uint32_t>(runFirst);
  const uint32_t hi = static_cast<uint32_t>(runLast) + 1;
  if (described_) {
    // This program's map covers its run exactly.
    if (!anyBlock_ && first != lo) {
      return RefuseAt("the first block is not at the dump's first sector ", runFirst);
    }
    if (end > hi) return RefuseAt("a block past the dump's last sector ", runLast);
  } else if ((first < lo || end > hi) && status != BlockStatus::kUntried) {
    // ddrescue maps all of its input: outside its domain, untried blocks.
    RefuseAt("a block tried outside the dump's sectors ", runFirst);
    problem_ += " to ";
    frame::AppendDecimal(problem_, runLast);
    return false;
  }
  anyBlock_ = true;
  end_ = end;
  const uint32_t from = std::max(first, lo);
  const uint32_t to = std::min(end, hi);
  if (from < to &&
      !map_.Mark(static_cast<int32_t>(from), static_cast<int32_t>(to - from), status)) {
    return Refuse("more blocks than this program can hold");
  }
  return true;
}

MapRead MapReader::Finish() {
  if (state_ != MapRead::kReading) return state_;
  // A last line without its line end.
  if (kind_ != Kind::kStart && !EndLine()) return state_;
  const int32_t runLast = map_.First() + (map_.Count() - 1);
  if (!statusSeen_) {
    Refuse("no status line");
  } else if (described_ && (anyBlock_ ? end_ : static_cast<uint32_t>(map_.First())) !=
                               static_cast<uint32_t>(runLast) + 1) {
    RefuseAt("the blocks end before the dump's last sector ", runLast);
  } else {
    state_ = MapRead::kRead;
  }
  return state_;
}

// ---------------------------------------------------------------------------
// Writing

namespace {

// Gathers the text in the caller's buffer and hands it on when full.
class MapOut {
 public:
  MapOut(std::span<char> buffer, MapSink sink, void* context)
      : buffer_(buffer.data()),
        capacity_(static_cast<uint16_t>(std::min<size_t>(buffer.size(), 0xFFFF))),
        sink_(sink),
        context_(context),
        ok_(capacity_ > 0) {}

  void Put(char c) {
    if (used_ == capacity_) Flush();
    if (ok_) buffer_[used_++] = c;
  }
  void Put(std::string_view text) {
    for (char c : text) Put(c);
  }
  bool Flush() {
    if (ok_ && used_ > 0) ok_ = sink_(context_, buffer_, used_);
    used_ = 0;
    return ok_;
  }

  void Decimal(int32_t value) {
    frame::Text<12> digits;
    frame::AppendDecimal(digits, value);
    Put(digits);
  }
  // "0x" and at least 8 upper-case digits, as ddrescue writes them.
  void Hex(uint64_t value) {
    Put("0x");
    const uint32_t high = static_cast<uint32_t>(value >> 32);
    int digits = 0;
    while (digits < 8 && (high >> (4 * digits)) != 0) ++digits;
    Digits(high, digits);
    Digits(static_cast<uint32_t>(value), 8);
  }
  // A comment's text: no line end nor other control character in it.
  void Shown(std::string_view text) {
    for (char c : text) {
      const uint8_t b = static_cast<uint8_t>(c);
      Put(b < 0x20 || b == 0x7F ? '?' : c);
    }
  }

 private:
  void Digits(uint32_t value, int digits) {
    for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4)
      Put(kHexDigits[(value >> shift) & 0xF]);
  }

  char* buffer_;
  uint16_t capacity_;
  uint16_t used_ = 0;
  MapSink sink_;
  void* context_;
  bool ok_;
};

}  // namespace

bool WriteMap(const RescueMap& map, const MapHead& head, std::span<char> buffer, MapSink sink,
              void* context) {
  MapOut out(buffer, sink, context);
  out.Put("# Mapfile. Created by ");
  out.Shown(head.maker);
  if (!head.commandLine.empty()) {
    out.Put("\n# Command line: ");
    out.Shown(head.commandLine);
  }
  for (std::string_view note : head.notes) {
    out.Put("\n# ");
    out.Shown(note);
  }
  out.Put('\n');
  if (head.dump != nullptr) {
    DescriptionText text(*head.dump);
    for (int c = text.Next(); c >= 0; c = text.Next()) out.Put(static_cast<char>(c));
  }
  out.Put("# current_pos  current_status  current_pass\n");
  out.Hex(head.status.position);
  out.Put("     ");
  out.Shown(std::string_view(&head.status.status, 1));
  out.Put("               ");
  out.Decimal(head.status.pass);
  out.Put("\n#      pos        size  status\n");
  RescueMap::Walk walk;
  Block block;
  while (map.NextBlock(walk, block)) {
    out.Hex(static_cast<uint64_t>(block.first) << kSectorShift);
    out.Put("  ");
    out.Hex(static_cast<uint64_t>(block.count) << kSectorShift);
    out.Put("  ");
    out.Put(static_cast<char>(block.status));
    out.Put('\n');
  }
  return out.Flush();
}

}  // namespace tools::dump

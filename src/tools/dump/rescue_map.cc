/*
 * Packs the state of a run's sectors into a byte list of blocks that cover the run without a gap,
 * so a block's place is the sum of the lengths before it. Reset lays down one untried block; Mark
 * then splits and joins blocks, and the searches and walks decode them again. Sector numbers from
 * callers are clipped to the run and turned into offsets from its first sector. Lookups by sector
 * share cursor_, a remembered block start, which keeps runs of nearby lookups short. The bytes lie
 * in bytes_ when it is set, else in the platform's map store.
 */
#include "tools/dump/rescue_map.h"

#include <algorithm>
#include <cstring>

#include "platform/platform.h"

namespace tools::dump {
namespace {

// A block is stored as its state and its length in sectors: a first byte
// 1SSSLLLL (bit 7 set, the state's code, the length's low 4 bits), then
// as many bytes 0LLLLLLL as the rest of the length needs, 7 bits each, low
// ones first. Bit 7 tells a block's first byte from the others, so the
// blocks can be walked backwards as well as forwards.
constexpr uint8_t kFirstByte = 0x80;
constexpr int kCodeShift = 4;
constexpr uint8_t kCodeMask = 0x07;
constexpr uint8_t kFirstBits = 0x0F;
constexpr int kFirstBitCount = 4;
constexpr uint8_t kMoreBits = 0x7F;
constexpr int kMoreBitCount = 7;
// A length below 2^32 takes 1 + 4 bytes at most.
constexpr uint8_t kLongestEntry = 5;

// The states by code; kFinished is 0.
constexpr BlockStatus kStates[] = {BlockStatus::kFinished, BlockStatus::kFailed,
                                   BlockStatus::kUntried, BlockStatus::kUntrimmed,
                                   BlockStatus::kUnscraped};
constexpr uint8_t kFinishedCode = 0;

uint8_t CodeOf(BlockStatus status) {
  for (uint8_t code = 0; code < sizeof kStates / sizeof kStates[0]; ++code) {
    if (kStates[code] == status) return code;
  }
  return kFinishedCode;
}

// Lengths up to 15 take 1 byte, up to 2047 take 2, as each further byte adds 7 bits.
uint8_t EncodedSize(uint32_t length) {
  uint8_t size = 1;
  for (length >>= kFirstBitCount; length != 0; length >>= kMoreBitCount) ++size;
  return size;
}

// For example code 2 and length 1000 (0x3E8) give 0xA8, with the low bits 8, then 0x3E, the
// remaining 62.
uint8_t Encode(uint8_t* out, uint8_t code, uint32_t length) {
  out[0] = static_cast<uint8_t>(kFirstByte | (code << kCodeShift) | (length & kFirstBits));
  uint8_t size = 1;
  for (length >>= kFirstBitCount; length != 0; length >>= kMoreBitCount) {
    out[size++] = static_cast<uint8_t>(length & kMoreBits);
  }
  return size;
}

}  // namespace

// A state's value is its character, so the table of states serves as the list of characters
// accepted.
bool IsBlockStatus(char c) {
  for (BlockStatus status : kStates) {
    if (static_cast<char>(status) == c) return true;
  }
  return false;
}

uint8_t RescueMap::At(uint16_t index) const {
  return bytes_ ? bytes_[index] : platform::MapStoreGet(index);
}

void RescueMap::Put(uint16_t index, const uint8_t* from, uint8_t count) {
  if (bytes_) {
    std::memcpy(bytes_ + index, from, count);
  } else {
    platform::MapStorePut(index, from, count);
  }
}

// The two ranges may overlap, as Mark shifts the tail by a few bytes only.
void RescueMap::Move(uint16_t to, uint16_t from, uint16_t count) {
  if (bytes_) {
    std::memmove(bytes_ + to, bytes_ + from, count);
  } else {
    platform::MapStoreMove(to, from, count);
  }
}

bool RescueMap::Reset(int32_t first, int32_t count) {
  if (!bytes_) capacity_ = platform::MapStoreSize();
  // Emptied before the checks, so that a refused run leaves a map without blocks, on which lookups
  // find nothing.
  used_ = 0;
  blocks_ = 0;
  first_ = 0;
  count_ = 0;
  cursor_ = {0, 0};
  // The end may be 2^31 itself, one past the largest sector number; the sum is made in 64 bits to
  // reach it.
  if (first < 0 || count < 0 || int64_t{first} + count > int64_t{1} << 31) return false;
  if (count > 0 && EncodedSize(static_cast<uint32_t>(count)) > capacity_) return false;
  first_ = first;
  count_ = static_cast<uint32_t>(count);
  if (count_ > 0) {
    uint8_t coded[kLongestEntry];
    used_ = Encode(coded, CodeOf(BlockStatus::kUntried), count_);
    Put(0, coded, static_cast<uint8_t>(used_));
    blocks_ = 1;
  }
  return true;
}

RescueMap::Entry RescueMap::Decode(uint16_t index) const {
  const uint8_t head = At(index);
  Entry entry{static_cast<uint8_t>((head >> kCodeShift) & kCodeMask),
              static_cast<uint32_t>(head & kFirstBits), 1};
  int shift = kFirstBitCount;
  // Stops at used_ as well as at the next first byte: a list that shrank leaves old bytes behind
  // it, which would add to the last block's length.
  for (uint16_t i = index + 1; i < used_; ++i) {
    const uint8_t more = At(i);
    if ((more & kFirstByte) != 0) break;
    entry.length |= static_cast<uint32_t>(more & kMoreBits) << shift;
    shift += kMoreBitCount;
    ++entry.size;
  }
  return entry;
}

// `index` must be above 0 and may be used_, which gives the last block. The walk ends because byte
// 0 is a first byte.
uint16_t RescueMap::PreviousIndex(uint16_t index) const {
  do {
    --index;
  } while ((At(index) & kFirstByte) == 0);
  return index;
}

// Finds the block holding `offset`, which must be below count_, and leaves it decoded in `entry`.
// With 1000 sectors and the cursor at 400, offset 900 is 500 from the cursor but 100 from the end,
// so the walk goes back from the end.
RescueMap::Place RescueMap::Locate(uint32_t offset, Entry& entry) const {
  // From the start, the cursor or the end, whichever lies nearest.
  Place at = cursor_;
  uint32_t distance = offset > at.offset ? offset - at.offset : at.offset - offset;
  if (offset < distance) {
    at = {0, 0};
    distance = offset;
  }
  const bool fromEnd = count_ - offset < distance;
  if (fromEnd) at = {used_, count_};

  if (!fromEnd && at.offset <= offset) {
    entry = Decode(at.index);
    while (at.offset + entry.length <= offset) {
      at = {static_cast<uint16_t>(at.index + entry.size), at.offset + entry.length};
      entry = Decode(at.index);
    }
  } else {
    // Steps back before testing, since the start lies past `offset`, and at the end there is no
    // block to decode.
    do {
      at.index = PreviousIndex(at.index);
      entry = Decode(at.index);
      at.offset -= entry.length;
    } while (at.offset > offset);
  }
  cursor_ = at;
  return at;
}

// Cuts [from, end) to the run, as offsets: for a run of 50 sectors from 100, [90, 120) becomes [0,
// 20). False when nothing is left, which also keeps Locate off an empty map.
bool RescueMap::Clip(int64_t from, int64_t end, uint32_t& lo, uint32_t& hi) const {
  from = std::max<int64_t>(from, first_);
  end = std::min<int64_t>(end, int64_t{first_} + count_);
  if (from >= end) return false;
  lo = static_cast<uint32_t>(from - first_);
  hi = static_cast<uint32_t>(end - first_);
  return true;
}

// False only when the new list would not fit. An empty range, or one outside the run, changes
// nothing and counts as done.
bool RescueMap::Mark(int32_t first, int32_t count, BlockStatus status) {
  uint32_t a = 0;
  uint32_t b = 0;
  if (count <= 0 || !Clip(first, int64_t{first} + count, a, b)) return true;
  const uint8_t code = CodeOf(status);

  // The blocks from the one holding a to the one holding b - 1 are replaced:
  // by what is left of the first before a, the new block, what is left of
  // the last after b. The new block takes in a neighbour of its state.
  Entry entry;
  Place from = Locate(a, entry);
  const uint8_t firstCode = entry.code;
  uint16_t replaced = 1;
  Place last = from;
  while (last.offset + entry.length < b) {
    last = {static_cast<uint16_t>(last.index + entry.size), last.offset + entry.length};
    entry = Decode(last.index);
    ++replaced;
  }
  uint16_t to = last.index + entry.size;
  uint32_t end = last.offset + entry.length;
  const uint8_t lastCode = entry.code;

  // A first or last block already in the new state is taken in whole, so no piece of it is left
  // over.
  uint32_t newStart = a;
  uint32_t newEnd = b;
  if (firstCode == code) newStart = from.offset;
  if (lastCode == code) newEnd = end;
  // Only a new block that begins where `from` does touches the block before; joining them keeps
  // neighbours in different states.
  if (newStart == from.offset && from.index > 0) {
    const uint16_t before = PreviousIndex(from.index);
    const Entry neighbour = Decode(before);
    if (neighbour.code == code) {
      from = {before, from.offset - neighbour.length};
      newStart = from.offset;
      ++replaced;
    }
  }
  if (newEnd == end && to < used_) {
    const Entry neighbour = Decode(to);
    if (neighbour.code == code) {
      to += neighbour.size;
      end += neighbour.length;
      newEnd = end;
      ++replaced;
    }
  }

  // Marking sector 10 of 1000 untried ones failed gives three pieces of 10, 1 and 989 sectors: 4
  // bytes in place of 2.
  uint8_t coded[3 * kLongestEntry];
  uint8_t size = 0;
  uint16_t pieces = 1;
  if (newStart > from.offset) {
    size = Encode(coded, firstCode, newStart - from.offset);
    ++pieces;
  }
  const uint8_t newAt = size;
  size += Encode(coded + size, code, newEnd - newStart);
  if (newEnd < end) {
    size += Encode(coded + size, lastCode, end - newEnd);
    ++pieces;
  }

  const uint16_t removed = to - from.index;
  // Tested before a byte is moved, so a full map still holds its old states.
  if (used_ - removed + size > capacity_) return false;
  // The tail moves first: a longer replacement written before that would overwrite its beginning.
  Move(static_cast<uint16_t>(from.index + size), to, static_cast<uint16_t>(used_ - to));
  Put(from.index, coded, size);
  used_ = static_cast<uint16_t>(used_ - removed + size);
  blocks_ = static_cast<uint16_t>(blocks_ - replaced + pieces);
  // A run marks onwards from here, or back from here.
  cursor_ = {static_cast<uint16_t>(from.index + newAt), newStart};
  return true;
}

// A sector outside the run counts as untried.
BlockStatus RescueMap::StatusOf(int32_t sector) const {
  uint32_t a = 0;
  uint32_t b = 0;
  if (!Clip(sector, int64_t{sector} + 1, a, b)) return BlockStatus::kUntried;
  Entry entry;
  Locate(a, entry);
  return kStates[entry.code];
}

bool RescueMap::NextUnfinished(int64_t from, int64_t end, Block& block) const {
  return FindUnfinished(from, end, false, block);
}

bool RescueMap::PreviousUnfinished(int64_t from, int64_t end, Block& block) const {
  return FindUnfinished(from, end, true, block);
}

// Gives the unfinished block nearest the end the search starts from, cut to the range. Each call
// looks up its place by sector, so Mark may be called between searches.
bool RescueMap::FindUnfinished(int64_t from, int64_t end, bool backwards, Block& block) const {
  uint32_t a = 0;
  uint32_t b = 0;
  if (!Clip(from, end, a, b)) return false;
  Entry entry;
  Place at = Locate(backwards ? b - 1 : a, entry);
  while (entry.code == kFinishedCode) {
    if (backwards) {
      // Also stops at the first block, whose offset is 0, before PreviousIndex could step below
      // index 0.
      if (at.offset <= a) return false;
      at.index = PreviousIndex(at.index);
      entry = Decode(at.index);
      at.offset -= entry.length;
    } else {
      at = {static_cast<uint16_t>(at.index + entry.size), at.offset + entry.length};
      // b is at most count_, so this ends the search before a decode at used_.
      if (at.offset >= b) return false;
      entry = Decode(at.index);
    }
  }
  const uint32_t lo = std::max(at.offset, a);
  const uint32_t hi = std::min(at.offset + entry.length, b);
  block = {static_cast<int32_t>(first_ + lo), static_cast<int32_t>(hi - lo), kStates[entry.code]};
  cursor_ = at;
  return true;
}

// The walk holds a byte index, so a Mark in the middle of it would leave it pointing at the wrong
// place.
bool RescueMap::NextBlock(Walk& walk, Block& block) const {
  if (walk.index >= used_) return false;
  const Entry entry = Decode(walk.index);
  block = {static_cast<int32_t>(first_ + walk.offset), static_cast<int32_t>(entry.length),
           kStates[entry.code]};
  walk.index = static_cast<uint16_t>(walk.index + entry.size);
  walk.offset += entry.length;
  return true;
}

// `missing` counts all that is not finished, so it can exceed failed and untried together.
MapTally RescueMap::Tally() const {
  MapTally tally{0, 0, 0, 0};
  Walk walk;
  Block block;
  while (NextBlock(walk, block)) {
    const uint32_t n = static_cast<uint32_t>(block.count);
    if (block.status == BlockStatus::kFinished) {
      tally.finished += n;
      continue;
    }
    tally.missing += n;
    if (block.status == BlockStatus::kFailed) tally.failed += n;
    if (block.status == BlockStatus::kUntried) tally.untried += n;
  }
  return tally;
}

// Blocks come in rising order: the first failed one sets `lowest`, the last one `highest`. Without
// one, both stay as the caller set them.
bool RescueMap::FailedBounds(int32_t& lowest, int32_t& highest) const {
  bool any = false;
  Walk walk;
  Block block;
  while (NextBlock(walk, block)) {
    if (block.status != BlockStatus::kFailed) continue;
    if (!any) lowest = block.first;
    // Subtracts 1 first, as first + count can be 2^31, too large for 32 signed bits.
    highest = block.first + (block.count - 1);
    any = true;
  }
  return any;
}

}  // namespace tools::dump

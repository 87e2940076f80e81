// What a dump has made of each sector of its run: read into the output,
// failed, or not tried yet. Kept between runs as a mapfile (see
// rescue_map_text.h), so that a later run, on this machine or another, or
// GNU ddrescue, reads only what is still missing.
#pragma once

#include <cstdint>
#include <span>

namespace tools::dump {

// A block's state, as ddrescue's mapfile writes it. Every state but
// kFinished counts as not finished: a run tries those sectors again.
enum class BlockStatus : char {
  kFinished = '+',   // in the output as read
  kFailed = '-',     // tried and unreadable
  kUntried = '?',    // never tried
  kUntrimmed = '*',  // ddrescue's: a failed area whose edges it has not tried
  kUnscraped = '/',  // ddrescue's: a failed area whose inside it has not tried
};
// True for the five characters above.
bool IsBlockStatus(char c);

// `count` sectors from linear sector `first`, all in one state.
struct Block {
  int32_t first;
  int32_t count;
  BlockStatus status;
};

// How the sectors of a map stand.
struct MapTally {
  uint32_t finished;
  uint32_t missing;  // every sector not finished
  uint32_t failed;   // of those, kFailed
  uint32_t untried;  // of those, kUntried
};

// The most bytes a map takes: the platform's map store (platform.h), a
// segment of its own on DOS, is at most this large. The map is coded by
// length: a block takes 1 byte when shorter than 16 sectors, 2 below 2,048
// (1 MiB), 3 below 262,144 (128 MiB), 4 below 2^25 (16 GiB), else 5. These
// 65,535 bytes hold 43,690 blocks when they average 1.5 bytes, as the short
// failed blocks of a failing disk and finished stretches of under 1 MiB
// between them do, and 13,107 blocks of any sizes. A map that would outgrow
// its bytes is refused (reading) or not marked (Mark): the map stays as it
// was, true of the output, and the dump can stop there.
inline constexpr uint16_t kRescueMapBytes = 0xFFFF;

// The blocks of a run of sectors, in order, each sector in exactly one,
// neighbours never of one state. Holds no storage of its own: the bytes it is
// given, or the platform's map store, hold the blocks, coded by length, so
// that a map of many small blocks takes little room.
class RescueMap {
 public:
  // In the platform's map store, all of it: taken at the first Reset.
  constexpr RescueMap() : bytes_(nullptr), capacity_(0) {}
  // In `storage` (static, as every large buffer of the core, or a test's).
  constexpr explicit RescueMap(std::span<uint8_t> storage)
      : bytes_(storage.data()),
        capacity_(storage.size() > 0xFFFF ? uint16_t{0xFFFF}
                                          : static_cast<uint16_t>(storage.size())) {}
  RescueMap(const RescueMap&) = delete;
  RescueMap& operator=(const RescueMap&) = delete;

  // Covers `count` sectors from `first`, none tried. False, the map then
  // empty, when the run is not one of linear sectors 0 to 2^31 - 1 (a
  // negative count included) or the storage cannot hold one block (a map
  // store the system could not give has no room at all).
  bool Reset(int32_t first, int32_t count);

  int32_t First() const { return first_; }
  int32_t Count() const { return static_cast<int32_t>(count_); }

  // Gives `count` sectors from `first` the state `status`, joining them to
  // neighbours of that state; sectors outside the run are left out. False
  // when the blocks would no longer fit: the map is then as it was.
  bool Mark(int32_t first, int32_t count, BlockStatus status);

  // The state of a sector; kUntried outside the run.
  BlockStatus StatusOf(int32_t sector) const;

  // The first not-finished block within [from, end), cut to it: its sectors
  // are one block of the map, all in one state. False when every sector
  // there is finished.
  bool NextUnfinished(int64_t from, int64_t end, Block& block) const;
  // The same from the top: the last not-finished block within [from, end).
  bool PreviousUnfinished(int64_t from, int64_t end, Block& block) const;

  MapTally Tally() const;
  // The lowest and the highest sector marked kFailed; false when none is.
  bool FailedBounds(int32_t& lowest, int32_t& highest) const;

  // A walk over every block, from the first: start with a Walk{} and call
  // NextBlock until it returns false.
  struct Walk {
    uint16_t index = 0;
    uint32_t offset = 0;
  };
  bool NextBlock(Walk& walk, Block& block) const;

  uint16_t Blocks() const { return blocks_; }
  uint16_t BytesUsed() const { return used_; }
  uint16_t Capacity() const { return capacity_; }

 private:
  // One block as stored: its state's code and its length in sectors, in
  // `size` bytes.
  struct Entry {
    uint8_t code;
    uint32_t length;
    uint8_t size;
  };
  // Where a block is stored: its first byte, and its first sector counted
  // from first_.
  struct Place {
    uint16_t index;
    uint32_t offset;
  };

  // The bytes, wherever they are.
  uint8_t At(uint16_t index) const;
  void Put(uint16_t index, const uint8_t* from, uint8_t count);
  void Move(uint16_t to, uint16_t from, uint16_t count);

  Entry Decode(uint16_t index) const;
  uint16_t PreviousIndex(uint16_t index) const;
  // The block holding sector `offset` (below count_) and its entry.
  Place Locate(uint32_t offset, Entry& entry) const;
  bool FindUnfinished(int64_t from, int64_t end, bool backwards, Block& block) const;
  // [lo, hi) of [from, end) within the run, as offsets; false when empty.
  bool Clip(int64_t from, int64_t end, uint32_t& lo, uint32_t& hi) const;

  uint8_t* bytes_;  // nullptr: the map store
  uint16_t capacity_;
  uint16_t used_ = 0;
  uint16_t blocks_ = 0;
  int32_t first_ = 0;
  uint32_t count_ = 0;
  // The block last found: runs mark and search near where they were, so a
  // search starts here rather than at an end.
  mutable Place cursor_{0, 0};
};

}  // namespace tools::dump

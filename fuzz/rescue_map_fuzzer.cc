// Mapfiles, as ddrescue, another machine or a damaged disk may leave them,
// through the map reader.
//
// Each input is read three times: whole, for a run of a whole 2,048-sector
// disk; in pieces of a few bytes, for a run of part of it; and into a map
// with room for a few blocks only. The reader must end in one outcome, the
// same whatever the pieces; a refusal names a line of the file and says
// what is wrong in one printable line; a map it takes covers the run, block
// after block, and reads back as it was once written; a map of another dump
// leaves the run untouched.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_bench.h"
#include "support/rescue_map_kit.h"
#include "tools/dump/rescue_map_text.h"

namespace {

using tools::dump::Block;
using tools::dump::BlockStatus;
using tools::dump::DumpDescription;
using tools::dump::MapHead;
using tools::dump::MapItem;
using tools::dump::MapRead;
using tools::dump::MapReader;
using tools::dump::RescueMap;

constexpr int64_t kDiskSectors = 2048;

// The dump the seeds of this program's own describe.
DumpDescription Wanted() { return testing_map::WholeDiskDump(); }

struct Outcome {
  MapRead state;
  uint32_t line;
  std::string problem;
  MapItem differing;
  std::string blocks;
};

using testing_map::Blocks;

Outcome Read(std::string_view text, RescueMap& map, const DumpDescription& wanted, size_t piece) {
  MapReader reader(map, kDiskSectors, wanted);
  for (size_t at = 0; at < text.size(); at += piece) {
    if (!reader.Feed(text.substr(at, piece))) break;
  }
  const MapRead state = reader.Finish();
  return {state, reader.Line(), std::string(reader.Problem()), reader.Differing(), Blocks(map)};
}

// The blocks cover the run one after another, neighbours in other states,
// and the searches and the tally agree with them.
void CheckMap(const RescueMap& map) {
  using fuzz::Require;
  RescueMap::Walk walk;
  Block block;
  int64_t next = map.First();
  uint32_t missing = 0;
  char last = 0;
  uint16_t blocks = 0;
  while (map.NextBlock(walk, block)) {
    Require(block.first == next && block.count > 0, "blocks that do not follow on");
    Require(static_cast<char>(block.status) != last, "neighbours in one state");
    last = static_cast<char>(block.status);
    next += block.count;
    if (block.status != BlockStatus::kFinished) missing += static_cast<uint32_t>(block.count);
    ++blocks;
  }
  Require(next == int64_t{map.First()} + map.Count(), "blocks that do not cover the run");
  Require(blocks == map.Blocks() && map.BytesUsed() <= map.Capacity(), "a miscounted map");
  Require(map.Tally().missing == missing, "a tally unlike the blocks");
  uint32_t forwards = 0;
  uint32_t backwards = 0;
  const int32_t end = map.First() + map.Count();
  for (int32_t at = map.First(); map.NextUnfinished(at, end, block);
       at = block.first + block.count) {
    forwards += static_cast<uint32_t>(block.count);
  }
  for (int32_t at = end; map.PreviousUnfinished(map.First(), at, block); at = block.first) {
    backwards += static_cast<uint32_t>(block.count);
  }
  Require(forwards == missing && backwards == missing, "searches unlike the blocks");
}

void CheckOutcome(const Outcome& o, std::string_view text, const RescueMap& map,
                  const std::string& untouched) {
  using fuzz::Require;
  uint32_t lines = static_cast<uint32_t>(std::count(text.begin(), text.end(), '\n'));
  if (!text.empty() && text.back() != '\n') ++lines;
  switch (o.state) {
    case MapRead::kRefused:
      Require(!o.problem.empty() && fuzz::PrintableLines(o.problem + "\n"),
              "a refusal that is not one printable line", o.problem);
      Require(o.line >= 1 && o.line <= lines + 1, "a refusal naming no line of the map",
              std::to_string(o.line));
      break;
    case MapRead::kDiffers:
      Require(o.differing != MapItem::kNone, "a difference in no item");
      Require(o.blocks == untouched, "blocks taken from a map of another dump");
      break;
    case MapRead::kRead:
      CheckMap(map);
      break;
    case MapRead::kReading:
      Require(false, "a reading that never ended");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using fuzz::Require;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const DumpDescription wanted = Wanted();
  std::vector<uint8_t> bytes(tools::dump::kRescueMapBytes);
  RescueMap map(bytes);

  // The whole disk, fed whole and a byte at a time: one outcome.
  Require(map.Reset(0, 2048), "no run");
  const std::string untried = Blocks(map);
  const Outcome whole = Read(text, map, wanted, text.size() + 1);
  CheckOutcome(whole, text, map, untried);
  std::vector<uint8_t> otherBytes(tools::dump::kRescueMapBytes);
  RescueMap other(otherBytes);
  Require(other.Reset(0, 2048), "no run");
  const Outcome bytewise = Read(text, other, wanted, 1);
  Require(bytewise.state == whole.state && bytewise.line == whole.line &&
              bytewise.problem == whole.problem && bytewise.differing == whole.differing &&
              bytewise.blocks == whole.blocks,
          "an outcome that depends on the pieces", whole.problem + " / " + bytewise.problem);

  // What was read, written and read again, is what was read.
  if (whole.state == MapRead::kRead) {
    const MapHead head{"brimlet", {}, &wanted, {0, '?', 1}};
    std::string written;
    std::vector<char> buffer(37);
    Require(tools::dump::WriteMap(
                map, head, buffer,
                [](void* context, const char* piece, uint16_t n) {
                  static_cast<std::string*>(context)->append(piece, n);
                  return true;
                },
                &written),
            "a map that could not be written");
    std::vector<uint8_t> againBytes(tools::dump::kRescueMapBytes);
    RescueMap again(againBytes);
    Require(again.Reset(0, 2048), "no run");
    const Outcome back = Read(written, again, wanted, written.size() + 1);
    Require(back.state == MapRead::kRead && back.blocks == whole.blocks,
            "a map that does not read back as written", back.problem);
  }

  // Part of the disk, in pieces of a few bytes.
  DumpDescription part = wanted;
  part.count = 384;
  Require(map.Reset(64, 384), "no run");
  const Outcome partial = Read(text, map, part, 1 + size % 7);
  CheckOutcome(partial, text, map, "?64-447");

  // Room for a few blocks only: refused when they do not fit, never more.
  std::vector<uint8_t> few(24);
  RescueMap small(few);
  Require(small.Reset(0, 2048), "no run");
  const Outcome cramped = Read(text, small, wanted, text.size() + 1);
  CheckOutcome(cramped, text, small, untried);
  return 0;
}

// What the rescue map's tests and its fuzzer share: a map in bytes of its
// own, its blocks as text, and the dump their maps describe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tools/dump/rescue_map.h"
#include "tools/dump/rescue_map_text.h"

namespace testing_map {

// "+0-9 -10-10 ?11-15": each block's state, first and last sector.
inline std::string Blocks(const tools::dump::RescueMap& map) {
  std::string out;
  tools::dump::RescueMap::Walk walk;
  tools::dump::Block block;
  while (map.NextBlock(walk, block)) {
    if (!out.empty()) out += ' ';
    out += static_cast<char>(block.status) + std::to_string(block.first) + "-" +
           std::to_string(int64_t{block.first} + block.count - 1);
  }
  return out;
}

// A map over bytes of its own, `size` of them.
struct Storage {
  std::vector<uint8_t> bytes;
  tools::dump::RescueMap map;
  explicit Storage(size_t size = tools::dump::kRescueMapBytes) : bytes(size), map(bytes) {}
};

// The dump the tests and the fuzzer's seeds describe: all of a
// 2,048-sector disk, NOHEADER, into OUT.BIN.
inline tools::dump::DumpDescription WholeDiskDump() {
  tools::dump::DumpDescription d;
  d.disk = "1";
  d.totalSectors = 2048;
  d.cylinders = 2;
  d.heads = 16;
  d.sectors = 64;
  d.identity = "image:disk.img";
  d.cylinder = 0;
  d.head = 0;
  d.sector = 1;
  d.count = 2048;
  d.header = false;
  d.filler = tools::dump::Filler::kF6;
  d.output = "OUT.BIN";
  return d;
}

}  // namespace testing_map

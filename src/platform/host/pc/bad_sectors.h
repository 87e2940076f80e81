// The sectors a machine file marks bad on a BIOS disk or an ATA drive:
// reads that reach one fail, writes succeed (writing a sector is how a disk
// remaps it).
#pragma once

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

namespace host::pc {

class BadSectors {
 public:
  explicit BadSectors(std::vector<uint64_t> sectors) : sorted_(std::move(sectors)) {
    std::sort(sorted_.begin(), sorted_.end());
  }

  bool Contains(uint64_t sector) const {
    return std::binary_search(sorted_.begin(), sorted_.end(), sector);
  }

  // How many of the `count` sectors from `sector` come before the first
  // bad one: `count` when none of them is bad.
  // Inline where most disks end, having none; the search out of line.
  uint32_t GoodRun(uint64_t sector, uint32_t count) const {
    if (sorted_.empty()) [[likely]]
      return count;
    return GoodRunAmongBad(sector, count);
  }

 private:
  [[gnu::noinline]] uint32_t GoodRunAmongBad(uint64_t sector, uint32_t count) const {
    const auto bad = std::lower_bound(sorted_.begin(), sorted_.end(), sector);
    if (bad != sorted_.end() && *bad - sector < count) return static_cast<uint32_t>(*bad - sector);
    return count;
  }

  std::vector<uint64_t> sorted_;
};

}  // namespace host::pc

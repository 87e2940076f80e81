// A BIOS disk of 3 TiB as a sparse image: more sectors than a signed 32-bit
// sector number holds, so that a sector at or past 2^31 must be refused
// rather than cut to a number that names another sector.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "support/disk_bytes.h"

namespace testing_huge {

using testing_disk::kSectorBytes;
inline constexpr uint64_t kSectors = uint64_t{3} << 31;
// The host's geometry for it (brimlet --disks): 255 heads, 63 sectors and
// the cylinders the enhanced services report, 6442450944 / 16065.
inline constexpr uint64_t kCylinders = 401024;
inline constexpr uint64_t kHeads = 255;
inline constexpr uint64_t kSectorsPerTrack = 63;
// The first sector a signed 32-bit sector number cannot name.
inline constexpr uint64_t kReach = uint64_t{1} << 31;

// "cylinder head sector" of linear sector `lba` in that geometry.
inline std::string ChsWords(uint64_t lba) {
  const uint64_t track = lba / kSectorsPerTrack;
  return std::to_string(track / kHeads) + " " + std::to_string(track % kHeads) + " " +
         std::to_string(lba % kSectorsPerTrack + 1);
}

// The line on standard error that tells why a sector on the disk was
// refused as past its end, and where the geometry ends.
inline std::string ReachNote(uint64_t sector) {
  return "brimlet: sector " + std::to_string(sector) +
         " is on the disk, but past 2^31 - 1 = 2147483647, the last sector this program can "
         "address; the geometry 401024/255/63 ends at cylinder 401023, head 254, sector 63\n";
}

// The machine file for the image as BIOS disk 1, with the enhanced services.
inline std::string Machine(const std::string& image) {
  return "[[bios_disk]]\nimage = \"" + image + "\"\n";
}

// Makes the sparse image at `path`, holding `filled` (sector -> bytes) and
// nothing else. False when the file system cannot hold a file that large.
inline bool MakeImage(const std::filesystem::path& path,
                      const std::map<uint64_t, std::string>& filled = {}) {
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) return false;
  }
  if (truncate(path.c_str(), static_cast<off_t>(kSectors * kSectorBytes)) != 0) return false;
  std::fstream out(path, std::ios::binary | std::ios::in | std::ios::out);
  for (const auto& [n, bytes] : filled) {
    out.seekp(static_cast<std::streamoff>(n * kSectorBytes));
    out << bytes;
  }
  return static_cast<bool>(out);
}

// The 512-byte blocks the file system holds for the image: it grows with
// any write to a sector that held nothing.
inline uint64_t AllocatedBlocks(const std::filesystem::path& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return UINT64_MAX;
  return static_cast<uint64_t>(st.st_blocks);
}

}  // namespace testing_huge

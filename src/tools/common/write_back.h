// The last step of the writer and the editor: the one sector write, with
// the Windows drive lock given back right after it and the result line.
#pragma once

#include <cstdint>
#include <span>

#include "disk/disk_info.h"
#include "disk/windows.h"
#include "disk/write.h"
#include "frame/output.h"

namespace tools {

// Writes `content` to `sector`, releases `lock` and returns the tool's exit
// code: 0 after "OK", 1 after "Error writing sector.".
inline int16_t WriteBack(const disk::DiskInfo& disk, int32_t sector,
                         std::span<const uint8_t> content, disk::VolumeLock& lock) {
  const bool written = disk::WriteSector(disk, sector, content);
  lock.Release();
  if (!written) {
    frame::PrintLine("Error writing sector.");
    return 1;
  }
  frame::PrintLine("OK");
  return 0;
}

}  // namespace tools

// The sector work of the boot-sector editor: checks the second FAT and the
// boot sector, rewrites the parameter block and writes it back.
#pragma once

#include <cstdint>
#include <string_view>

#include "disk/disk_info.h"

namespace tools::bootedit {

struct BootValues {
  int32_t cylinder, head, sector;  // where the boot sector lies
  int32_t heads, sectors;          // geometry to record
  int32_t relative, number, reserved, fatsize, clusterKb, root;
};

// The tool's exit code: 0 when the sector was written, 1 when a check
// refused it or the disk failed (the message printed says which).
int16_t RewriteBootSector(const disk::DiskInfo& disk, std::string_view windowsText,
                          const BootValues& values);

// Each half of a new serial number lies in 0 to this.
inline constexpr uint16_t kMostSerialHalf = 30000;

// A volume serial number: two halves of 0 to kMostSerialHalf, low half
// first.
uint32_t NewSerialNumber();

// A fraction r / 2^32 times kMostSerialHalf, rounded to the nearest whole number,
// halves to the even one.
uint16_t SerialHalf(uint32_t r);

}  // namespace tools::bootedit

// Opening a disk: checking its number, learning its geometry and size from
// the BIOS (bios_probe) or, for an ATA position, from the drive
// (ata_identify), and refusing a geometry the tools cannot address. Prints
// its own messages.
#pragma once

#include <cstdint>
#include <string_view>

#include "disk/disk_info.h"

namespace disk {

// Checks the number, fills `disk` and checks its geometry. True when the
// disk is open; false after a printed reason (`disk` may then be partly
// filled).
bool OpenDisk(int16_t diskNumber, std::string_view windowsText, DiskInfo& disk);

// True when `diskNumber` names a disk that may be opened here (for a BIOS
// disk: one the BIOS counts); false after a printed reason.
bool CheckDiskNumber(int16_t diskNumber, std::string_view windowsText);

// The largest working geometry the tools address: a head and a sector must
// each fit the classic CHS registers.
inline constexpr int32_t kMaxHeads = 255;
inline constexpr int32_t kMaxSectors = 63;

// True when the working geometry can be worked in; false after printing
// every reason it cannot.
bool CheckGeometry(const DiskInfo& disk);

}  // namespace disk

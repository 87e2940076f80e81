// What the BIOS tells of its hard disks: how many there are (function 08h
// on the first), and one disk's geometry and size (functions 41h, 08h and
// 48h).
#pragma once

#include <cstdint>

#include "disk/disk_info.h"

namespace disk {

// Asks function 08h for the first hard disk. True with the number of the
// last BIOS disk in `lastDisk` (kFirstBiosDisk - 1 when the BIOS counts
// none); false when the BIOS reports no first hard disk at all.
bool BiosLastDisk(int16_t& lastDisk);

// Fills `disk` for BIOS disk `diskNumber`: the enhanced services when the
// BIOS has them and SKARNVELEXT13H is not DISABLE, the 08h geometry, and
// from 48h the physical cylinders and the size. A geometry without heads
// or sectors leaves cylinders at 0.
void ProbeBiosDisk(int16_t diskNumber, DiskInfo& disk);

}  // namespace disk

// Opening a disk: checking its number, learning its geometry and size from
// the BIOS or, for an ATA position, from the drive, and refusing a geometry
// the tools cannot address. Prints its own messages.
#pragma once

#include <cstdint>
#include <string_view>

#include "disk/disk_info.h"

namespace disk {

// -1 when `disk` is filled and open, 0 after a printed reason.
int16_t OpenDisk(int16_t diskNumber, int32_t& cylinders, int32_t& heads, int32_t& sectors,
                 DiskInfo& disk, std::string_view windowsText);

int16_t CheckDiskNumber(int16_t diskNumber, int16_t& lastBiosDisk,
                        std::string_view windowsText);

// Fills the record; a missing ATA drive leaves cylinders at -1.
void ProbeDisk(int16_t diskNumber, int32_t& cylinders, int32_t& heads, int32_t& sectors,
               DiskInfo& disk);

int16_t CheckGeometry(const DiskInfo& disk);

// Swaps the characters of every pair in place; a last odd one stays.
void SwapBytePairs(char* text, uint16_t length);

// The working size: cylinders x heads x sectors, without overflow.
int64_t WorkingSectors(const DiskInfo& disk);

}  // namespace disk

// Opening a disk: checking its number, learning its geometry and size from
// the BIOS or, for an ATA position, from the drive, and refusing a geometry
// the tools cannot address. Prints its own messages.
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

// Fills the record from the BIOS or the drive; a missing ATA drive leaves
// cylinders at -1.
void ProbeDisk(int16_t diskNumber, DiskInfo& disk);

// True when the working geometry can be worked in; false after printing
// every reason it cannot.
bool CheckGeometry(const DiskInfo& disk);

// Swaps the characters of every pair in place; a last odd one stays.
void SwapBytePairs(char* text, uint16_t length);

// The working size: cylinders x heads x sectors, without overflow.
int64_t WorkingSectors(const DiskInfo& disk);

}  // namespace disk

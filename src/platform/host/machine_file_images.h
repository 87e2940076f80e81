// Images as the machine-file loader finds them: where they are, how big
// they are (opened for reading only, to prove they can be read), and the
// geometry a disk or drive gets from its size where the file names none.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "platform/host/pc/machine_config.h"

namespace host {

// `image` as the machine names it: absolute, a relative path taken from
// `folder` (the machine file's own; empty for the current one), and
// without "." and ".." steps.
std::string ImagePath(const std::filesystem::path& folder, const std::string& image);

// Size in bytes of an image file or block device into `bytes`. False, with
// what is wrong with it in `problem`, worded to follow the image's name
// (": No such file or directory", " is a folder, ..."), when it cannot be
// a disk's image.
bool MeasureImage(const std::string& path, uint64_t& bytes, std::string& problem);

// The geometry keys an entry gave; the others are derived from the size.
struct GivenGeometry {
  bool cylinders = false;
  bool heads = false;
  bool sectors = false;
};

// The geometry QEMU with SeaBIOS gives a disk of `sectorCount` sectors
// whose first sector is `mbr` (nullptr: unknown), when nobody names one:
// QEMU takes the drive's heads and sectors from a partition table that has
// them, else 16 heads and 63 sectors, and picks the translation, none
// while 1024 cylinders hold the disk; SeaBIOS translates, as "large" (heads
// doubled until the cylinders fit) or "lba" (the head count of 16, 32, 64,
// 128, 255 at or above the disk's tracks / 1024), and caps at 1024
// cylinders. So that cylinder, head and sector on the host name the same
// sector inside QEMU.
pc::Geometry EmulatorBiosGeometry(uint64_t sectorCount, const uint8_t* mbr);

// QEMU's guess of the geometry of the drive that holds the image: the
// partition table's heads and sectors where they are 16 heads or fewer,
// else 16 heads, 63 sectors and n / 1008 cylinders (2 to 16383). What its
// IDE drive reports in IDENTIFY, and what an ATA drive with
// `geometry = "qemu"` gets where the machine file names none.
pc::Geometry EmulatorDriveGeometry(uint64_t sectorCount, const uint8_t* mbr);

// Fills what the entry left out from `imageBytes`: the geometry not given
// (a BIOS disk's as EmulatorBiosGeometry has it, from the image's first
// sector; an ATA drive's as EmulatorDriveGeometry has it with
// `geometry = "qemu"`), and the sector count of function 48h (BIOS disk) or of words 60-61 (ATA
// drive) where it is 0.
void DeriveGeometry(pc::BiosDiskConfig& disk, GivenGeometry given);
void DeriveGeometry(pc::AtaDriveConfig& drive, GivenGeometry given);

}  // namespace host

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

// Size in bytes of an image file or block device into `bytes`; empty, or
// what is wrong with it, worded to follow the image's name (": No such
// file or directory", " is a folder, ...").
std::string MeasureImage(const std::string& path, uint64_t& bytes);

// The geometry keys an entry gave; the others are derived from the size.
struct GivenGeometry {
  bool cylinders = false;
  bool heads = false;
  bool sectors = false;
};

// Fills what the entry left out from `imageBytes`: the geometry not given,
// and the sector count of function 48h (BIOS disk) or of words 60-61 (ATA
// drive) where it is 0.
void DeriveGeometry(pc::BiosDiskConfig& disk, GivenGeometry given);
void DeriveGeometry(pc::AtaDriveConfig& drive, GivenGeometry given);

}  // namespace host

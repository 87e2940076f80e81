#include "platform/host/machine_file_images.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace host {
namespace {

constexpr uint64_t kSectorSize = 512;
// Words 60-61 count what 28-bit addresses reach: at most 0FFFFFFFh, as a
// drive of any larger size reports them (its full size is in words
// 100-103).
constexpr uint64_t kMaxLba28Sectors = 0x0FFFFFFF;

// The geometry not given, from `geometry`.
template <typename Config>
void FillGeometry(Config& config, const pc::Geometry& geometry, GivenGeometry given) {
  if (!given.cylinders) config.cylinders = geometry.cylinders;
  if (!given.heads) config.heads = geometry.heads;
  if (!given.sectors) config.sectors = geometry.sectors;
}

}  // namespace

std::string ImagePath(const std::filesystem::path& folder, const std::string& image) {
  return std::filesystem::absolute(folder / image).lexically_normal().string();
}

std::string MeasureImage(const std::string& path, uint64_t& bytes) {
  struct stat info;
  if (stat(path.c_str(), &info) != 0)
    return std::string(": ") + std::strerror(errno);
  if (S_ISDIR(info.st_mode)) {
    return " is a folder, not an image file or block device";
  }
  if (!S_ISREG(info.st_mode) && !S_ISBLK(info.st_mode)) {
    return " is neither an image file nor a block device";
  }
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::string(": ") + std::strerror(errno);
  std::string problem;
  if (S_ISREG(info.st_mode)) {
    bytes = static_cast<uint64_t>(info.st_size);
  } else if (ioctl(fd, BLKGETSIZE64, &bytes) != 0) {
    problem =
        std::string(": cannot get the device size: ") + std::strerror(errno);
  }
  close(fd);
  if (!problem.empty()) return problem;
  if (bytes < kSectorSize) {
    return " holds " + std::to_string(bytes) +
           " bytes, less than one 512-byte sector";
  }
  if (bytes % kSectorSize != 0) {
    return " holds " + std::to_string(bytes) +
           " bytes, not a whole number of 512-byte sectors";
  }
  return "";
}

void DeriveGeometry(pc::BiosDiskConfig& disk, GivenGeometry given) {
  const uint64_t sectorCount = disk.imageBytes / kSectorSize;
  FillGeometry(disk, pc::DefaultBiosGeometry(sectorCount), given);
  if (disk.totalSectors == 0) disk.totalSectors = sectorCount;
}

void DeriveGeometry(pc::AtaDriveConfig& drive, GivenGeometry given) {
  const uint64_t sectorCount = drive.imageBytes / kSectorSize;
  FillGeometry(drive, pc::DefaultAtaGeometry(sectorCount), given);
  if (drive.lbaSectors == 0) {
    drive.lbaSectors = static_cast<uint32_t>(std::min(sectorCount, kMaxLba28Sectors));
  }
}

}  // namespace host

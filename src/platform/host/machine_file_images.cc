#include "platform/host/machine_file_images.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <utility>

#include "platform/host/pc/geometry.h"

namespace host {
namespace {

constexpr uint64_t kSectorSize = 512;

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

bool MeasureImage(const std::string& path, uint64_t& bytes, std::string& problem) {
  auto refuse = [&problem](std::string why) {
    problem = std::move(why);
    return false;
  };
  struct stat info;
  if (stat(path.c_str(), &info) != 0) return refuse(std::string(": ") + std::strerror(errno));
  if (S_ISDIR(info.st_mode)) {
    return refuse(" is a folder, not an image file or block device");
  }
  if (!S_ISREG(info.st_mode) && !S_ISBLK(info.st_mode)) {
    return refuse(" is neither an image file nor a block device");
  }
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return refuse(std::string(": ") + std::strerror(errno));
  if (S_ISREG(info.st_mode)) {
    bytes = static_cast<uint64_t>(info.st_size);
  } else if (ioctl(fd, BLKGETSIZE64, &bytes) != 0) {
    const int error = errno;
    close(fd);
    return refuse(std::string(": cannot get the device size: ") + std::strerror(error));
  }
  close(fd);
  if (bytes < kSectorSize) {
    return refuse(" holds " + std::to_string(bytes) + " bytes, less than one 512-byte sector");
  }
  if (bytes % kSectorSize != 0) {
    return refuse(" holds " + std::to_string(bytes) +
                  " bytes, not a whole number of 512-byte sectors");
  }
  return true;
}

namespace {

// What QEMU and SeaBIOS make of a disk, in their steps: QEMU guesses the
// drive's geometry and the translation the BIOS should use, SeaBIOS turns
// that into the geometry of its function 08h.
enum class Translation : uint8_t { kNone, kLarge, kLba };

// QEMU's guess gives a drive at least this many cylinders, of the ATA
// drive's 16 heads and 63 sectors, and at most its 16383.
constexpr uint32_t kGuessMinCylinders = 2;

// The partition table's guess: heads and sectors from the end of the
// first partition whose end has them, as a partitioning tool wrote it
// in the geometry it then used. None without the signature or such an end.
std::optional<pc::Geometry> PartitionTableGeometry(const uint8_t* sector, uint64_t sectorCount) {
  if (sector[pc::mbr::kSignature] != pc::mbr::kSignatureFirst ||
      sector[pc::mbr::kSignature + 1] != pc::mbr::kSignatureSecond) {
    return std::nullopt;
  }
  for (int i = 0; i < pc::mbr::kEntries; ++i) {
    const uint8_t* entry = sector + pc::mbr::kTable + pc::mbr::kEntryBytes * i;
    const uint8_t* count = entry + pc::mbr::kSectorCount;
    const uint32_t size = static_cast<uint32_t>(count[0] | count[1] << 8 | count[2] << 16) |
                          static_cast<uint32_t>(count[3]) << 24;
    const uint32_t endHead = entry[pc::mbr::kEndHead];
    const uint32_t endSector = entry[pc::mbr::kEndSector] & pc::mbr::kSectorBits;
    if (size == 0 || endHead == 0 || endSector == 0) continue;
    const uint32_t heads = endHead + 1;
    const uint64_t cylinders = sectorCount / (heads * endSector);
    if (cylinders < 1 || cylinders > pc::kAtaMaxCylinders) continue;
    return pc::Geometry{static_cast<uint32_t>(cylinders), heads, endSector};
  }
  return std::nullopt;
}

// A drive of the standard 16 heads and 63 sectors.
pc::Geometry SizeGeometry(uint64_t sectorCount) {
  const uint64_t cylinders =
      std::clamp<uint64_t>(sectorCount / (pc::kAtaHeads * pc::kAtaSectorsPerTrack),
                           kGuessMinCylinders, pc::kAtaMaxCylinders);
  return {static_cast<uint32_t>(cylinders), pc::kAtaHeads, pc::kAtaSectorsPerTrack};
}

pc::Geometry Translated(pc::Geometry drive, Translation translation, uint64_t sectorCount) {
  pc::Geometry bios = drive;
  if (translation == Translation::kLarge) {
    // Heads doubled, cylinders halved, until they fit or the heads reach 128.
    while (bios.cylinders > pc::kBiosMaxCylinders) {
      bios.cylinders >>= 1;
      bios.heads <<= 1;
      if (bios.heads >= pc::kLargeMaxHeads) break;
    }
  } else if (translation == Translation::kLba) {
    bios.sectors = pc::kBiosSectorsPerTrack;
    if (sectorCount >
        uint64_t{pc::kBiosSectorsPerTrack} * pc::kBiosMaxHeads * pc::kBiosMaxCylinders) {
      bios = {pc::kBiosMaxCylinders, pc::kBiosMaxHeads, pc::kBiosSectorsPerTrack};
    } else {
      const uint32_t tracks = static_cast<uint32_t>(sectorCount / pc::kBiosSectorsPerTrack);
      const uint32_t least = tracks / pc::kBiosMaxCylinders;
      // The first step at or above the least.
      for (const uint32_t step : pc::kBiosHeadSteps) {
        bios.heads = step;
        if (step >= least) break;
      }
      bios.cylinders = tracks / bios.heads;
    }
  }
  bios.cylinders = std::min(bios.cylinders, pc::kBiosMaxCylinders);
  return bios;
}

// QEMU's guess of the drive's own geometry, and the translation it asks
// SeaBIOS for.
struct DriveGuess {
  pc::Geometry drive;
  Translation translation;
};

DriveGuess GuessDrive(uint64_t sectorCount, const uint8_t* mbr) {
  const std::optional<pc::Geometry> table =
      mbr != nullptr ? PartitionTableGeometry(mbr, sectorCount) : std::nullopt;
  if (!table) {
    const pc::Geometry drive = SizeGeometry(sectorCount);
    const bool fits = drive.cylinders <= pc::kBiosMaxCylinders;
    return {drive, fits ? Translation::kNone : Translation::kLba};
  }
  if (table->heads > pc::kAtaHeads) {
    // A table written under a translating BIOS: the drive is a standard one.
    const pc::Geometry drive = SizeGeometry(sectorCount);
    const bool large = uint64_t{drive.cylinders} * drive.heads <= pc::kLargeMaxTracks;
    return {drive, large ? Translation::kLarge : Translation::kLba};
  }
  return {*table, Translation::kNone};
}

// The image's first sector, for its partition table, into `mbr`; false
// when it cannot be read here (the program's reads then fail).
bool ReadFirstSector(const std::string& image, uint8_t (&mbr)[kSectorSize]) {
  bool read = false;
  if (const int fd = open(image.c_str(), O_RDONLY | O_CLOEXEC); fd >= 0) {
    read = pread(fd, mbr, sizeof mbr, 0) == static_cast<ssize_t>(sizeof mbr);
    close(fd);
  }
  return read;
}

}  // namespace

pc::Geometry EmulatorBiosGeometry(uint64_t sectorCount, const uint8_t* mbr) {
  // Less than the two cylinders QEMU makes of any drive: what the size holds.
  if (sectorCount < kGuessMinCylinders * pc::kAtaHeads * pc::kAtaSectorsPerTrack) {
    return pc::DefaultBiosGeometry(sectorCount);
  }
  const DriveGuess guess = GuessDrive(sectorCount, mbr);
  return Translated(guess.drive, guess.translation, sectorCount);
}

pc::Geometry EmulatorDriveGeometry(uint64_t sectorCount, const uint8_t* mbr) {
  return GuessDrive(sectorCount, mbr).drive;
}

void DeriveGeometry(pc::BiosDiskConfig& disk, GivenGeometry given) {
  const uint64_t sectorCount = disk.imageBytes / kSectorSize;
  uint8_t mbr[kSectorSize];
  const bool haveMbr = ReadFirstSector(disk.image, mbr);
  FillGeometry(disk, EmulatorBiosGeometry(sectorCount, haveMbr ? mbr : nullptr), given);
  if (disk.totalSectors == 0) disk.totalSectors = sectorCount;
}

void DeriveGeometry(pc::AtaDriveConfig& drive, GivenGeometry given) {
  const uint64_t sectorCount = drive.imageBytes / kSectorSize;
  if (drive.qemuGeometry) {
    uint8_t mbr[kSectorSize];
    const bool haveMbr = ReadFirstSector(drive.image, mbr);
    FillGeometry(drive, EmulatorDriveGeometry(sectorCount, haveMbr ? mbr : nullptr), given);
  } else {
    FillGeometry(drive, pc::DefaultAtaGeometry(sectorCount), given);
  }
  if (drive.lbaSectors == 0) {
    drive.lbaSectors = static_cast<uint32_t>(std::min(sectorCount, pc::kMaxLba28Sectors));
  }
}

}  // namespace host

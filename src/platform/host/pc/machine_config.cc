#include "platform/host/pc/machine_config.h"

#include <algorithm>

namespace host::pc {

namespace {

constexpr uint64_t kBiosMaxCylinders = 1024;
constexpr uint64_t kBiosSectorsPerTrack = 63;
// Head counts a BIOS translation steps through as disks grow, smallest first.
constexpr uint32_t kBiosHeadSteps[] = {16, 32, 64, 128, 255};

constexpr uint64_t kAtaMaxCylinders = 16383;
constexpr uint32_t kAtaHeads = 16;
constexpr uint32_t kAtaSectorsPerTrack = 63;

}  // namespace

Geometry DefaultBiosGeometry(uint64_t sectorCount) {
  // A head count "fits" when 1024 cylinders of it hold the whole disk; the
  // last step (255) is taken even when it does not, and the cylinders capped.
  uint32_t heads = kBiosHeadSteps[0];
  for (uint32_t step : kBiosHeadSteps) {
    heads = step;
    if (sectorCount <= kBiosMaxCylinders * step * kBiosSectorsPerTrack) break;
  }
  const uint64_t cylinders =
      std::min(kBiosMaxCylinders, sectorCount / (heads * kBiosSectorsPerTrack));
  return {static_cast<uint32_t>(cylinders), heads, static_cast<uint32_t>(kBiosSectorsPerTrack)};
}

Geometry DefaultAtaGeometry(uint64_t sectorCount) {
  const uint64_t cylinders =
      std::min(kAtaMaxCylinders, sectorCount / (kAtaHeads * kAtaSectorsPerTrack));
  return {static_cast<uint32_t>(cylinders), kAtaHeads, kAtaSectorsPerTrack};
}

}  // namespace host::pc

#include "platform/host/pc/geometry.h"

#include <algorithm>

namespace host::pc {

Geometry DefaultBiosGeometry(uint64_t sectorCount) {
  // A head count "fits" when 1024 cylinders of it hold the whole disk; the
  // last step (255) is taken even when it does not, and the cylinders capped.
  uint32_t heads = kBiosHeadSteps[0];
  for (uint32_t step : kBiosHeadSteps) {
    heads = step;
    if (sectorCount <= uint64_t{kBiosMaxCylinders} * step * kBiosSectorsPerTrack) break;
  }
  const uint64_t cylinders =
      std::min<uint64_t>(kBiosMaxCylinders, sectorCount / (heads * kBiosSectorsPerTrack));
  return {static_cast<uint32_t>(cylinders), heads, kBiosSectorsPerTrack};
}

Geometry DefaultAtaGeometry(uint64_t sectorCount) {
  const uint64_t cylinders =
      std::min<uint64_t>(kAtaMaxCylinders, sectorCount / (kAtaHeads * kAtaSectorsPerTrack));
  return {static_cast<uint32_t>(cylinders), kAtaHeads, kAtaSectorsPerTrack};
}

}  // namespace host::pc

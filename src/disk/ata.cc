#include "disk/ata.h"

namespace disk {

// The port-level ATA driver is not part of this build yet: no position
// answers, so OpenDisk reports "Disk not found." for PM, PS, SM and SS, and
// nothing is ever read from or written to them.

int16_t AtaIdentify(int16_t, uint8_t (&)[512]) { return 0; }

int16_t AtaReadSectors(std::span<uint8_t>, const DiskInfo&, int32_t, int16_t) { return 0; }

int16_t AtaWriteSector(std::span<const uint8_t>, int32_t, const DiskInfo&) { return 0; }

}  // namespace disk

/*
 * Carries out one read or write by loading registers for int 13h and taking the carry flag as the
 * result. Reads and writes share one path: the count is checked, then the disk record decides
 * between a packet with a linear sector number and a CHS address in registers. The extended path
 * reuses a single static packet, so each request overwrites the one before.
 */
#include "disk/bios_transfer.h"

#include "disk/bios.h"
#include "platform/platform.h"

namespace disk {
namespace {

bios::DiskAddressPacket packet;

// The product fits 16 bits because Transfer has limited the count to 8, at most 4096 bytes.
platform::FarAddress AddressOf(const uint8_t* data, int16_t count) {
  return platform::FarAddressOf(data, static_cast<uint16_t>(count * kSectorSize));
}

enum class Direction : uint8_t { kRead, kWrite };

bool Extended(Direction direction, const DiskInfo& disk, int32_t sector, int16_t count,
              const uint8_t* data) {
  const platform::FarAddress buffer = AddressOf(data, count);
  // Clearing the packet also sets the reserved byte and the upper half of the sector number to 0.
  packet = {};
  packet.size = bios::kPacketSize;
  packet.count = static_cast<uint16_t>(count);
  packet.offset = buffer.offset;
  packet.segment = buffer.segment;
  packet.sectorLow = static_cast<uint32_t>(sector);
  const platform::FarAddress at = platform::FarAddressOf(&packet, sizeof packet);

  platform::RegisterSet regs = {};
  // AL 0: for the write, no verify.
  regs.ax = static_cast<uint16_t>(
      ToHighByte(direction == Direction::kRead ? bios::kExtendedRead : bios::kExtendedWrite));
  regs.dx = static_cast<uint16_t>(disk.diskNumber);
  regs.ds = at.segment;
  regs.si = at.offset;
  platform::CallInterrupt(bios::kDiskInterrupt, regs);
  return (regs.flags & platform::kCarryFlag) == 0;
}

// Splits the linear number by the 08h geometry, not the working one, since the BIOS decodes CHS by
// its own. With 255 heads and 63 sectors, sector 16065 gives s 1, track 255, h 0 and c 1.
bool Classic(Direction direction, const DiskInfo& disk, int32_t sector, int16_t count,
             const uint8_t* data) {
  // Both values are divisors below, so a record without a BIOS geometry fails here, before any
  // call.
  if (disk.biosSectors <= 0 || disk.biosHeads <= 0) return false;
  const int32_t s = sector % disk.biosSectors + 1;
  const int32_t track = sector / disk.biosSectors;
  const int32_t h = track % disk.biosHeads;
  const int32_t c = track / disk.biosHeads;
  // Cylinders count from 0: with 1024 of them, 1023 is the last one accepted, which still fits the
  // ten bits of CX.
  if (c + 1 > disk.biosCylinders) return false;

  const platform::FarAddress buffer = AddressOf(data, count);
  platform::RegisterSet regs = {};
  const int16_t function = direction == Direction::kRead ? bios::kRead : bios::kWrite;
  regs.ax = static_cast<uint16_t>(ToHighByte(function) | count);
  // CH the low 8 bits of the cylinder, CL bits 8-9 of it in bits 6-7 and
  // the sector in bits 0-5.
  regs.cx = static_cast<uint16_t>(ToHighByte(static_cast<int16_t>(c & bios::kCylinderLowBits)) |
                                  ((c >> 2) & bios::kCylinderHighBits) | s);
  // ToHighByte is negative from head 128 up, but the cast restores the bits: head 254 on disk 128
  // is -512 + 128, or FE80h.
  regs.dx = static_cast<uint16_t>(disk.diskNumber + ToHighByte(static_cast<int16_t>(h)));
  regs.es = buffer.segment;
  regs.bx = buffer.offset;
  platform::CallInterrupt(bios::kDiskInterrupt, regs);
  return (regs.flags & platform::kCarryFlag) == 0;
}

// The extended calls when the disk has them, else the classic ones.
bool Transfer(Direction direction, const DiskInfo& disk, int32_t sector, int16_t count,
              const uint8_t* buffer) {
  if (count < 1 || count > static_cast<int16_t>(kTransferSectors)) return false;
  return disk.hasExtensions ? Extended(direction, disk, sector, count, buffer)
                            : Classic(direction, disk, sector, count, buffer);
}

}  // namespace

// The buffer travels through the const pointer both directions share; only its address is used
// here, and the BIOS does the storing.
bool BiosRead(const DiskInfo& disk, int32_t sector, int16_t count, std::span<uint8_t> buffer) {
  return Transfer(Direction::kRead, disk, sector, count, buffer.data());
}

// The count is fixed at 1, so a longer run takes one call per sector.
bool BiosWrite(const DiskInfo& disk, int32_t sector, std::span<const uint8_t> buffer) {
  return Transfer(Direction::kWrite, disk, sector, 1, buffer.data());
}

}  // namespace disk

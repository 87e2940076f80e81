// The BIOS disk services (int 13h) as the disk layer calls them: function
// numbers, the values passed and returned, and the two request blocks.
#pragma once

#include <cstdint>

namespace disk::bios {

inline constexpr uint8_t kDiskInterrupt = 0x13;

// Function numbers, passed in AH.
inline constexpr int16_t kRead = 0x02;                // AL count, CX/DH CHS, ES:BX buffer
inline constexpr int16_t kWrite = 0x03;               // the same, for writing
inline constexpr int16_t kGetParameters = 0x08;       // out: CX/DH geometry, DL disk count
inline constexpr int16_t kExtensionsCheck = 0x41;     // BX 55AAh in, AA55h back
inline constexpr int16_t kExtendedRead = 0x42;        // DS:SI disk address packet
inline constexpr int16_t kExtendedWrite = 0x43;       // DS:SI packet, AL 0: no verify
inline constexpr int16_t kExtendedParameters = 0x48;  // DS:SI 30-byte result buffer

inline constexpr uint16_t kExtensionsAsk = 0x55AA;
inline constexpr uint16_t kExtensionsPresent = 0xAA55;

// Bits of the 08h answer and of the classic calls' CX: CH holds cylinder
// bits 0-7, CL the sector in bits 0-5 and cylinder bits 8-9 in bits 6-7;
// DL the number of hard disks in bits 0-5.
inline constexpr uint16_t kCylinderLowBits = 0xFF;
inline constexpr uint16_t kSectorBits = 0x3F;
inline constexpr uint16_t kCylinderHighBits = 0xC0;
inline constexpr uint16_t kDiskCountBits = 0x3F;

// The request block of the extended read and write.
struct DiskAddressPacket {
  uint8_t size;         // +0  10h
  uint8_t reserved;     // +1  0
  uint16_t count;       // +2  sectors to transfer
  uint16_t offset;      // +4  buffer offset
  uint16_t segment;     // +6  buffer segment
  uint32_t sectorLow;   // +8  linear sector number
  uint32_t sectorHigh;  // +12 upper half of the 64-bit sector number: 0
};
static_assert(sizeof(DiskAddressPacket) == 16);
inline constexpr uint8_t kPacketSize = 0x10;

// The result buffer of function 48h; only the fields used are named.
inline constexpr uint16_t kParameterBufferSize = 30;
inline constexpr uint16_t kParamSize = 0;        // word: 30 before the call
inline constexpr uint16_t kParamCylinders = 4;   // dword: physical cylinders
inline constexpr uint16_t kParamHeads = 8;       // dword: physical heads
inline constexpr uint16_t kParamSectors = 12;    // dword: physical sectors per track
inline constexpr uint16_t kParamTotalLow = 16;   // dword: total sectors, low half
inline constexpr uint16_t kParamTotalHigh = 20;  // dword: total sectors, high half

}  // namespace disk::bios

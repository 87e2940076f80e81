// The ATA task file as this program drives it: channel bases, register
// offsets, status and error bits, the drive/head byte and the commands.
// Everything is polled PIO; the device-control register (3F6h/376h) is
// never touched, so it has no entry here.
#pragma once

#include <cstdint>

namespace disk::ata {

// ---------------------------------------------------------------------------
// Channels

// Primary channel, positions 1 (master) and 2 (slave).
inline constexpr uint16_t kPrimaryBase = 0x1F0;
// Secondary channel, positions 3 and 4: the primary base minus 128.
inline constexpr uint16_t kSecondaryBase = 0x170;

// ---------------------------------------------------------------------------
// Registers, as offsets from the channel base

// +0, read and write, 16-bit: the data port; one word per access.
inline constexpr uint16_t kRegData = 0;
// +1, read: the error register, meaningful while status ERR is set.
inline constexpr uint16_t kRegError = 1;
// +2, write: number of sectors the command moves (0 would mean 256).
inline constexpr uint16_t kRegSectorCount = 2;
// +3, write: sector number (1-based) in CHS mode, LBA bits 0-7 in LBA mode.
inline constexpr uint16_t kRegSectorNumber = 3;
// +4, write: cylinder bits 0-7, or LBA bits 8-15.
inline constexpr uint16_t kRegCylinderLow = 4;
// +5, write: cylinder bits 8-15, or LBA bits 16-23.
inline constexpr uint16_t kRegCylinderHigh = 5;
// +6, write: drive/head; selects the device, holds the head or LBA bits
// 24-27.
inline constexpr uint16_t kRegDriveHead = 6;
// +7, read: status (8-bit). Reading it is how we poll.
inline constexpr uint16_t kRegStatus = 7;
// +7, write: command; writing it starts the command at once.
inline constexpr uint16_t kRegCommand = 7;

// ---------------------------------------------------------------------------
// Status register bits (read at +7)

// Bit 7 BSY: the device owns the task file; no other bit is valid.
inline constexpr uint8_t kStatusBsy = 0x80;
// Bit 5 DF: device fault; the command did not complete.
inline constexpr uint8_t kStatusDf = 0x20;
// Bit 3 DRQ: the device is ready to move a sector (or block) of data.
inline constexpr uint8_t kStatusDrq = 0x08;
// Bit 0 ERR: the last command ended in an error; see the error register.
inline constexpr uint8_t kStatusErr = 0x01;
// All bits set: nothing drives the bus, there is no controller.
inline constexpr uint8_t kStatusFloating = 0xFF;

// ---------------------------------------------------------------------------
// Error register bits (read at +1) that count as a failure

// Bit 7 BBK/ICRC, bit 6 UNC (uncorrectable data), bit 2 ABRT (command
// aborted), bit 1 TK0NF/NM, bit 0 AMNF. Bits 5, 4 and 3 (media change and
// ID not found) are not taken as failures.
inline constexpr uint8_t kErrorFailureBits = 0xC7;
// Bit 2 ABRT alone: the drive refused the command itself (an unknown or
// obsolete code), not the sector.
inline constexpr uint8_t kErrorAbrt = 0x04;

// ---------------------------------------------------------------------------
// Drive/head register (written at +6)

// Bit 4 DEV: the slave device; 0 selects the master.
inline constexpr uint8_t kDeviceSlave = 0x10;
inline constexpr uint8_t kDeviceMaster = 0x00;
// Bits 7 and 5 set (the old fixed 512-byte-sector bits), bit 6 clear: CHS
// addressing, head number in bits 0-3.
inline constexpr uint8_t kDriveHeadChs = 0xA0;
// Bits 7, 6 and 5 set: LBA addressing, LBA bits 24-27 in bits 0-3.
inline constexpr uint8_t kDriveHeadLba = 0xE0;
// Bits 0-3: the head, or the top four LBA bits.
inline constexpr uint8_t kDriveHeadLowBits = 0x0F;

// ---------------------------------------------------------------------------
// Address limits of the task file

// A 28-bit LBA reaches sectors 0 to 2^28 - 1; past that it wraps to the
// start of the disk. Sectors from here on go out as 48-bit commands, to a
// drive that has them, and to no other.
inline constexpr uint32_t kLba28Limit = 0x10000000;
// CHS: cylinders 0-65535 in two bytes, heads 0-15 in four bits, sectors
// 1-255 in one byte.
inline constexpr int32_t kMaxChsCylinder = 0xFFFF;
inline constexpr int32_t kMaxChsSector = 0xFF;

// ---------------------------------------------------------------------------
// Commands (written at +7)

// IDENTIFY DEVICE: 256 words describing the drive.
inline constexpr uint8_t kCommandIdentify = 0xEC;
// READ SECTORS: one DRQ per sector.
inline constexpr uint8_t kCommandReadSectors = 0x20;
// READ SECTORS without retries, the code this program sends first.
// Obsolete since ATA-5; a drive that aborts it is asked again with
// kCommandReadSectors.
inline constexpr uint8_t kCommandReadSectorsNoRetry = 0x21;
// READ MULTIPLE: one DRQ per block of the drive's current multiple size.
inline constexpr uint8_t kCommandReadMultiple = 0xC4;
// WRITE SECTORS.
inline constexpr uint8_t kCommandWriteSectors = 0x30;
// WRITE SECTORS without retries, sent first; obsolete as 21h, with the same
// fallback to kCommandWriteSectors.
inline constexpr uint8_t kCommandWriteSectorsNoRetry = 0x31;
// The 48-bit forms of READ SECTORS, READ MULTIPLE and WRITE SECTORS: each
// of +2 .. +5 is written twice, the high-order byte first, and the drive
// takes the pair (count bits 8-15 and 0-7, LBA bits 24-31 and 0-7, 32-39
// and 8-15, 40-47 and 16-23); the drive/head register holds the LBA bit and
// the device, no address bits.
inline constexpr uint8_t kCommandReadSectorsExt = 0x24;
inline constexpr uint8_t kCommandReadMultipleExt = 0x29;
inline constexpr uint8_t kCommandWriteSectorsExt = 0x34;

// ---------------------------------------------------------------------------

// One register byte, or the low byte of a word.
inline constexpr uint16_t kByteBits = 0x00FF;

// Data words in one 512-byte sector.
inline constexpr uint16_t kWordsPerSector = 256;

}  // namespace disk::ata

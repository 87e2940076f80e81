// The ATA interface of the emulated PC as the drives and channels see it:
// the ports of the two channels, the task-file registers behind them, their
// bits and the commands the drive knows.
//
// Written from the ATA documentation, with constants of the emulated PC's
// own: the core has a map of its own (disk/ata_ports.h), so that a wrong
// value on one side is not mirrored on the other.
#pragma once

#include <cstdint>

namespace host::pc::ata {

// ---- ports ----------------------------------------------------------------

inline constexpr uint16_t kPrimaryBase = 0x1F0;  // command block: task file +0..+7
inline constexpr uint16_t kSecondaryBase = 0x170;
inline constexpr uint16_t kCommandBlockPorts = 8;
inline constexpr uint16_t kPrimaryControl = 0x3F6;  // read: alternate status; write: device control
inline constexpr uint16_t kSecondaryControl = 0x376;

// What a port with nothing behind it reads.
inline constexpr uint8_t kEmptyBus = 0xFF;
inline constexpr uint16_t kEmptyBus16 = 0xFFFF;

// ---- task-file registers, as offsets from the command block base ------------

inline constexpr uint8_t kRegData = 0;          // r/w, 16 bits: PIO data
inline constexpr uint8_t kRegError = 1;         // read: error bits below
inline constexpr uint8_t kRegFeatures = 1;      // write: command parameter
inline constexpr uint8_t kRegSectorCount = 2;   // r/w: sectors; 0 means 256
inline constexpr uint8_t kRegSectorNumber = 3;  // r/w: CHS sector (1-based) / LBA 0-7
inline constexpr uint8_t kRegCylinderLow = 4;   // r/w: cylinder 0-7 / LBA 8-15
inline constexpr uint8_t kRegCylinderHigh = 5;  // r/w: cylinder 8-15 / LBA 16-23
inline constexpr uint8_t kRegDriveHead = 6;     // r/w: bits below
inline constexpr uint8_t kRegStatus = 7;        // read: status bits below
inline constexpr uint8_t kRegCommand = 7;       // write: starts a command

// Status register.
inline constexpr uint8_t kStatusBsy = 0x80;   // busy: every other bit is invalid
inline constexpr uint8_t kStatusDrdy = 0x40;  // ready to accept a command
inline constexpr uint8_t kStatusDf = 0x20;    // device fault
inline constexpr uint8_t kStatusDsc = 0x10;   // seek complete
inline constexpr uint8_t kStatusDrq = 0x08;   // a data word is due on the data register
inline constexpr uint8_t kStatusErr = 0x01;   // the command failed; see the error register

// Error register.
inline constexpr uint8_t kErrorUnc = 0x40;   // uncorrectable data
inline constexpr uint8_t kErrorIdnf = 0x10;  // sector address not found
inline constexpr uint8_t kErrorAbrt = 0x04;  // command aborted

// Drive/head register.
inline constexpr uint8_t kDriveHeadLba = 0x40;    // address is LBA, not CHS
inline constexpr uint8_t kDriveHeadSlave = 0x10;  // selects the slave
inline constexpr uint8_t kDriveHeadLow = 0x0F;    // head, or LBA 24-27

// Device control register (the control port, written).
inline constexpr uint8_t kControlReset = 0x04;        // SRST: resets both drives of the channel
inline constexpr uint8_t kControlNoInterrupt = 0x02;  // nIEN: kept; this PC raises no IRQs
// HOB: reads of +2..+5 give the earlier value of each register pair (the
// high-order bytes of a 48-bit command); any command-block write clears it.
inline constexpr uint8_t kControlHob = 0x80;

// The data register: one sector is 256 words of it. What it gives when no
// data is due: nothing drives it.
inline constexpr uint32_t kSectorBytes = 512;
inline constexpr uint16_t kNoData = 0x0000;

// ---- commands ---------------------------------------------------------------

// The no-retry codes are obsolete since ATA-5; a drive without them
// (settings: legacyCommands false) aborts them. The EXT commands take
// 48-bit addresses and 16-bit counts from the register pairs: each of
// +2..+5 written twice, the earlier value the high-order byte.
inline constexpr uint8_t kCommandReadSectors = 0x20;
inline constexpr uint8_t kCommandReadSectorsNoRetry = 0x21;
inline constexpr uint8_t kCommandReadSectorsExt = 0x24;
inline constexpr uint8_t kCommandReadMultipleExt = 0x29;
inline constexpr uint8_t kCommandWriteSectors = 0x30;
inline constexpr uint8_t kCommandWriteSectorsNoRetry = 0x31;
inline constexpr uint8_t kCommandWriteSectorsExt = 0x34;
inline constexpr uint8_t kCommandReadMultiple = 0xC4;
inline constexpr uint8_t kCommandIdentify = 0xEC;

}  // namespace host::pc::ata

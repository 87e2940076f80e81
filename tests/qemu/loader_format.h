// What the emulator harnesses (QEMU's and Bochs's) and their loader hand
// each other.
//
// The harness boots a floppy image: the boot sector, the loader right after
// it, then one stream of records that the loader reads into memory whole.
// When the program ends, the loader sends the same kind of records back:
// under QEMU on the first serial port, under Bochs on the first parallel
// port (byte kMachineAt of the boot sector says which). Records are a
// 32-byte head and their data, padded to 16 bytes, so that the data of
// every record starts on a paragraph and a file can be addressed by segment
// alone.
//
// Compiled into both the host harness and the 16-bit loader: constants and
// one plain struct only.
#pragma once

#include <cstdint>

namespace qemuload {

inline constexpr uint16_t kSectorSize = 512;

// Which emulator the floppy is made for: one byte of the boot sector, at
// this offset (0000:7DFCh once the BIOS has loaded it), which the harness
// sets and the loader reads before it touches any port. It chooses the way
// the results go home and how the run ends:
//   kMachineQemu: COM1, then QEMU's debug-exit port (kDebugExitPort);
//   kMachineBochs: the parallel port LPT1 (no baud-rate timing there), then
//     the string "Shutdown" to Bochs's port 8900h. The console output goes
//     home as a kConsole record as well, since Bochs writes port E9h into
//     the terminal that it draws its screen in.
inline constexpr uint16_t kMachineAt = 0x1FC;
inline constexpr uint8_t kMachineQemu = 0;
inline constexpr uint8_t kMachineBochs = 1;
inline constexpr uint16_t kDebugExitPort = 0xF4;
inline constexpr uint16_t kBochsShutdownPort = 0x8900;
inline constexpr char kBochsShutdown[9] = "Shutdown";

// The stream on the floppy starts with these 8 bytes and a 32-bit length of
// the whole stream, this head included; the first record follows at 16.
inline constexpr char kStreamMagic[9] = "BRIMLDR1";
inline constexpr uint16_t kStreamHeadSize = 16;

// The results on the serial port start with these 8 bytes; records follow
// up to and including a kEnd record.
inline constexpr char kResultMagic[9] = "BRIMRES1";

inline constexpr uint16_t kNameCapacity = 24;  // NUL-padded

struct RecordHead {
  char kind[4];
  uint32_t length;  // bytes of data after the head
  char name[kNameCapacity];
};
static_assert(sizeof(RecordHead) == 32);

inline constexpr uint16_t kRecordAlign = 16;

// Record kinds. Into the machine:
inline constexpr char kProgram[5] = "PROG";      // the .COM image
inline constexpr char kTail[5] = "TAIL";         // command tail, no CR
inline constexpr char kEnvironment[5] = "ENVB";  // the environment block
inline constexpr char kFile[5] = "FILE";         // a file, by name
// Four bytes, one per IDE position (primary master, primary slave,
// secondary master, secondary slave): the READ MULTIPLE block size the
// loader sets with SET MULTIPLE MODE before the program runs; 0 leaves the
// drive as it is, FFh sets block size 0 (multiple mode off).
inline constexpr char kSetMultiple[5] = "SMUL";
// Two bytes, little-endian: an offset in the program's segment, the end of
// its .bss. The loader fills the segment from there up to the top of the
// stack with kStackPaintByte before the program runs, and at its end sends
// a kStackMark record: the lowest offset above it where the paint is gone,
// how deep the stack went, the interrupts taken on it included.
inline constexpr char kStackPaint[5] = "STKP";
inline constexpr uint8_t kStackPaintByte = 0xA5;
// Four bytes: an int 21h function (AH), a zero byte, and a count N,
// little-endian 16 bits; each acts at the Nth call of that function from the
// program's start.
//   kBreakAt: Ctrl-C as DOS meets it inside a call: before serving the call,
//     the loader issues int 23h on the program's stack with the program's
//     registers, as DOS does, then serves the call as if made anew.
//   kCutAt: the power goes at that call: it is not served, the files go home
//     as they are at that moment, and a kCut record comes in place of kExit.
inline constexpr char kBreakAt[5] = "BRKA";
inline constexpr char kCutAt[5] = "CUTA";
// Out of the machine, besides kFile for every file the loader holds:
inline constexpr char kLog[5] = "LOG ";   // the loader's own notes, text
inline constexpr char kExit[5] = "EXIT";  // one byte: the exit code
// After kStackPaint only: two bytes, little-endian, the offset found.
inline constexpr char kStackMark[5] = "STKM";
// kMachineBochs only, before kLog: what the program wrote to the console.
inline constexpr char kConsole[5] = "CONS";
// After kCutAt fired, in place of kExit: no data.
inline constexpr char kCut[5] = "CUT ";
// Text: the file calls the program made, in order, one a line: the function
// in hex and the file's name ("68 OUT.BIN", "56 M.NEW M.MAP"), a failed one
// with "!" and the error; writes to one file in a row are one "40" line.
inline constexpr char kCalls[5] = "CALL";
// Both ways: the last record.
inline constexpr char kEnd[5] = "END ";

inline constexpr uint8_t kMultipleOff = 0xFF;

// The exit code the loader gives QEMU through the debug-exit port when it
// cannot run the program at all; the harness tells them from the program's
// by the missing kExit record (Bochs's shutdown carries no code at all).
inline constexpr uint8_t kLoaderFailed = 0x7E;
// The code QEMU ends with after kCutAt fired.
inline constexpr uint8_t kLoaderCut = 0x7D;

constexpr uint32_t PaddedLength(uint32_t length) {
  return (length + kRecordAlign - 1) / kRecordAlign * kRecordAlign;
}

}  // namespace qemuload

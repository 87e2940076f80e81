// The seam between the program and the machine it runs on.
//
// Everything above this header is the same code on both targets: the DOS
// build implements it with real interrupts, ports and int 21h services
// (platform/dos), the host build with an emulated PC backed by disk images
// and ordinary Linux services (platform/host). Nothing here may pull in a
// library symbol the 16-bit build cannot carry.
#pragma once

#include <cstdint>
#include <string_view>

namespace platform {

// ---------------------------------------------------------------------------
// Software interrupts

// The ten registers an interrupt takes and gives back, in this order.
struct RegisterSet {
  uint16_t ax;
  uint16_t bx;
  uint16_t cx;
  uint16_t dx;
  uint16_t bp;
  uint16_t si;
  uint16_t di;
  uint16_t flags;
  uint16_t ds;
  uint16_t es;
};

// Bit 0 of the flags word: the carry flag, set by BIOS and DOS on failure.
inline constexpr uint16_t kCarryFlag = 0x0001;

// Raises software interrupt `number` with every register loaded from `regs`
// and stores every register as the interrupt left it back into `regs`.
void CallInterrupt(uint8_t number, RegisterSet& regs);

// ---------------------------------------------------------------------------
// Memory the BIOS can reach

// A real-mode segment:offset address.
struct FarAddress {
  uint16_t segment;
  uint16_t offset;
};

// The segment:offset under which the BIOS sees the program's buffer
// [p, p + size). Only buffers with static storage may be handed over, and
// the whole buffer must lie inside one segment.
FarAddress FarAddressOf(const void* p, uint16_t size);

// ---------------------------------------------------------------------------
// I/O ports

uint8_t PortIn8(uint16_t port);
void PortOut8(uint16_t port, uint8_t value);
uint16_t PortIn16(uint16_t port);
void PortOut16(uint16_t port, uint16_t value);
// `words` consecutive 16-bit reads of one port into `buffer` (rep insw).
void PortIn16Repeated(uint16_t port, void* buffer, uint16_t words);

// ---------------------------------------------------------------------------
// Console: the screen, or where the user redirected it.

void ConsoleWrite(std::string_view text);
// Moves the cursor to the start of the next line.
void ConsoleEndLine();

// ---------------------------------------------------------------------------
// Program

// The text after the program name, as the user typed it (case unchanged);
// on the host its arguments joined by kArgumentSeparator (below).
std::string_view CommandLine();

// The longest command line the program takes. DOS hands over a command tail
// of at most 127 characters, so the DOS build keeps room for no more; the
// host takes up to 1024 and refuses anything longer rather than cut a word
// (a cut file name would name another file).
#ifdef BRIMLET_TARGET_DOS
inline constexpr uint16_t kMaxCommandLine = 127;
#else
inline constexpr uint16_t kMaxCommandLine = 1024;
#endif

// DOS hands over one command tail, which the entry splits at blanks. The
// host has its arguments apart, each one word (a path may hold blanks), and
// joins them with NUL, which no argument can contain.
#ifdef BRIMLET_TARGET_DOS
inline constexpr bool kArgumentsApart = false;
#else
inline constexpr bool kArgumentsApart = true;
#endif
// Whether "/?" alone adds the other tools' usage lines to the writer's
// usage text (DOS); the host lists its tools with --help.
inline constexpr bool kHelpListsTools = !kArgumentsApart;
inline constexpr char kArgumentSeparator = '\0';
// The command line as the user could type it again, for the map's
// comments: on the host the program's name and each argument, shell-quoted
// where it must be. DOS shows none.
#ifdef BRIMLET_TARGET_DOS
inline std::string_view ShownCommandLine() { return {}; }
#else
std::string_view ShownCommandLine();
#endif

// Ends the program with `code`. Open files are closed; what was written to
// them stays.
[[noreturn]] void Exit(uint8_t code);

// Copies the value of environment variable `name` (compared exactly) into
// `out`, at most `capacity` bytes, and sets `length`. False when the
// variable is not set (`length` 0) or its value does not fit (`length`
// more than `capacity`, `out` holding the first `capacity` bytes).
bool GetEnvironment(std::string_view name, char* out, uint16_t capacity, uint16_t& length);

// What the machine knows of the image or device behind BIOS disk
// `diskNumber` (80h on), so that a map can tell one disk from another of
// its size: on the host the device's /dev/disk/by-id name where it has one,
// else its path; an image's absolute path. Empty when unknown: DOS sees
// only the BIOS, and keeps no code for it.
#ifdef BRIMLET_TARGET_DOS
inline std::string_view BiosDiskIdentity(int16_t) { return {}; }
#else
std::string_view BiosDiskIdentity(int16_t diskNumber);
#endif

// ---------------------------------------------------------------------------
// Clock

struct Date {
  uint16_t year;
  uint8_t month;  // 1-12
  uint8_t day;    // 1-31
};

struct Time {
  uint8_t hour;  // 0-23
  uint8_t minute;
  uint8_t second;
  uint8_t hundredths;
};

Date GetDate();
Time GetTime();

// A count that grows by one for every tick of the disk watchdog (one
// second on a real PC). Only differences between two readings mean
// anything.
uint32_t TimerTicks();

// A clock reading that changes many times a second, to seed random numbers.
uint32_t FineClock();

// ---------------------------------------------------------------------------
// Files. Names are used as typed. Offsets and lengths are in bytes.

using FileHandle = int16_t;
inline constexpr FileHandle kNoFile = -1;

// A place in a file, or a file's length. DOS seeks with 32 bits and its
// files end below 4 GiB; the host's reach as far as off_t does.
#ifdef BRIMLET_TARGET_DOS
using FileOffset = uint32_t;
inline constexpr FileOffset kMaxFileOffset = 0xFFFFFFFFu;
#else
using FileOffset = uint64_t;
inline constexpr FileOffset kMaxFileOffset = 0x7FFFFFFFFFFFFFFFu;
#endif

enum class FileMode : uint8_t {
  kRead,       // an existing file, for reading
  kReadWrite,  // an existing file, for reading and writing
  kCreate,     // a new file, for writing; fails when the name exists
};

// True when a file or anything else of that name exists.
bool FileExists(std::string_view name);
// kNoFile when the file cannot be opened (missing, a folder, no permission).
FileHandle FileOpen(std::string_view name, FileMode mode);
bool FileLength(FileHandle file, FileOffset& length);
// Reads up to `count` bytes at `offset`; `done` tells how many arrived.
bool FileRead(FileHandle file, FileOffset offset, void* buffer, uint16_t count, uint16_t& done);
// Writes all `count` bytes at `offset`, or reports failure.
bool FileWrite(FileHandle file, FileOffset offset, const void* buffer, uint16_t count);
// Closes the file; false when what was written could not all be stored.
bool FileClose(FileHandle file);
// The longest file name, in characters, the system takes: 12 on DOS (8.3),
// the host's path limit on the host.
uint16_t MaxFileNameLength();
// What was written to the file is on the disk, not only in buffers (DOS
// int 21h/68h; the host stores its gathered writes and syncs them), so
// that a map may call it read. False when it could not be stored.
bool FileCommit(FileHandle file);
// Removes the file; false when there was none or it could not be removed.
bool FileDelete(std::string_view name);
// Puts the closed file `newName` in the place of `name`, whether or not
// `name` exists. The host renames in one step, durably; DOS, whose rename
// cannot replace a file, removes `name` first, so that a crash between the
// two leaves `newName` alone (the dump takes a lone one as its map).
bool FileReplace(std::string_view newName, std::string_view name);

// Makes the file at least `length` bytes long, zeros from its old end. The
// host's files grow with zeros; on DOS a write past the end leaves whatever
// the disk held in the gap, so DOS writes the zeros, from `zeros` (`size`
// bytes of them, not 0), showing progress. False when the file cannot grow,
// or on DOS when a stop was requested (CatchStop) before it was done.
bool FileExtend(FileHandle file, FileOffset length, const void* zeros, uint16_t size);

// ---------------------------------------------------------------------------
// The map store: memory for a dump's map outside the program's own (on DOS
// a segment of its own above the program's 64 KiB one, which has no room
// for it; on the host a static array). Taken at the first call, which only a
// dump with a map makes, so that no other run changes.

// The store's size in bytes, at most 65,535; 0 when the system has too
// little memory to give.
uint16_t MapStoreSize();
uint8_t MapStoreGet(uint16_t offset);
// Copies `count` bytes from the program's `bytes` to the store at `offset`.
void MapStorePut(uint16_t offset, const uint8_t* bytes, uint16_t count);
// Moves `count` bytes within the store from `from` to `to`; the two may
// overlap.
void MapStoreMove(uint16_t to, uint16_t from, uint16_t count);

// ---------------------------------------------------------------------------
// Progress of a long run, `done` of `total` steps. Where a terminal shows it
// (the host's standard error), one line is kept up to date and cleared when
// done reaches total; elsewhere it shows nothing.
void ShowProgress(uint32_t done, uint32_t total);

// The dump's outcome for linear sector `sector` of its disk: read, or
// replaced by a filler. Called once for every sector a dump takes, in the
// order it takes them. The host names the sectors that failed on standard
// error when the dump ends (the map, BRIMLET_MAPFILE, is the core's own);
// DOS does nothing with it.
void SectorDumped(int32_t sector, bool read);
// The file a dump will write, named before it opens its disk, so that the
// host can give it its role before it opens or writes any file of the run.
// False when the host refuses it that role (it is a disk's image, the
// mapfile, the trace): the dump stops with its own message. DOS takes any.
bool ReserveOutput(std::string_view name);
// Called once before the first SectorDumped of a dump: its `count` sectors
// from linear sector `first`, taken from the last one down when
// `backwards`. DOS does nothing with it.
void DumpStarting(int32_t first, int32_t count, bool backwards);

// A sector a tool refused at its argument checks, before any disk access,
// after printing its own message: `sector` (the first of its run that was
// refused) lies at or past `limit`, the first sector the tool may not
// address, which is the end of the disk (`diskSectors`, its working size),
// the size a disk reports beyond it (the dump), or, on a larger disk, the
// 2^31 that signed 32-bit sector numbers reach. `sector` is -1 for an
// address whose cylinder, head or sector lies outside the geometry.
struct RefusedSector {
  int64_t sector;
  int64_t limit;
  int64_t diskSectors;
  int32_t cylinders;  // the working geometry
  int32_t heads;
  int32_t sectors;
};
// A line for the user beside the result line: on the host on standard
// error after "brimlet: ", on DOS on the screen.
void ReportLine(std::string_view text);

// From this call on, a request to stop (a signal on the host, Ctrl-C or
// Ctrl-Break on DOS through int 23h) is only noted: the caller asks
// StopRequested between its steps and ends the run itself, after writing
// what it must keep. The host then ends, at Exit, as the signal ends a
// program.
void CatchStop();
bool StopRequested();

// After the tool's message ("Past end of disk.", "Cylinder out of range."):
// the host names the limit applied and the disk's last sector on standard
// error. DOS shows nothing.
void SectorRefused(const RefusedSector& refused);

// What a tool refused, after its own message: the host says on standard
// error what to do about it; DOS shows nothing.
enum class Refusal : uint8_t {
  kCylinders,   // "Cylinders not correct."
  kNumber,      // "Invalid numbers.": `text` is the first word that is none, `place` its place
  kHash,        // "Hash value not correct.": `text` is the hash given
  kFileExists,  // "File already exists.": `text` is the output's name
  kSecondFat,   // "FAT 2 signature not found.": `place` is the sector read
  kFileSize,    // "... not 512 bytes": `text` is the file's name
  kOutputFile,  // "The output file cannot be opened.": `text` is its name
  kDisk,        // the disk could not be opened: `text` is the word that names it, `place`
                // its number (80h-87h a BIOS disk, 1-4 an IDE position, 0 none)
};
void ExplainRefusal(Refusal what, int32_t place, std::string_view text);

}  // namespace platform

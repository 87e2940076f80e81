// Runs BRIMLET.COM (or any .COM program) in QEMU with SeaBIOS, headless and
// without DOS, and hands back what it printed, its exit code and its files.
//
// Each Run() builds a floppy image holding our loader (loader.cc), the
// program, its command tail, its environment and the session's files, boots
// a fresh QEMU from it with the session's hard-disk images on the IDE
// positions, and reads the results back: the console from QEMU's debug
// console, the files and the exit code from the first serial port. The
// images are used in place, so what the program wrote lands in them. A boot
// costs well under a second; sessions share nothing and run in parallel.
//
//   qemutest::Qemu qemu(BRIMLET_COM, BRIMLET_QEMU_LOADER);
//   qemu.AttachDisk(qemutest::kPrimaryMaster, image, {20, 16, 63});
//   qemutest::RunResult result;
//   ASSERT_TRUE(qemu.Run("TOLVASK 1 0 0 1 8 OUT.BIN", result));
//   EXPECT_EQ(result.files["OUT.BIN"].size(), 9 * 512);
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qemutest {

// The four IDE positions, as QEMU numbers them (-drive if=ide,index=N).
enum Position : int {
  kPrimaryMaster = 0,
  kPrimarySlave = 1,
  kSecondaryMaster = 2,
  kSecondarySlave = 3,
};

// The drive's own geometry, as IDENTIFY reports it. SeaBIOS, asked for no
// translation, works in the same geometry while there are at most 1024
// cylinders: function 48h reports them all, function 08h one fewer.
struct Geometry {
  int cylinders;
  int heads;
  int sectors;

  int64_t Total() const { return int64_t{cylinders} * heads * sectors; }
};

// One ATA command as the IDE controller saw it: the channel's base port,
// the device (0 master, 1 slave), the command byte, and the drive/head
// register as last written before it (bit 6: LBA addressing).
struct AtaCommand {
  uint16_t base;
  int device;
  uint8_t command;
  uint8_t driveHead;
};

// The board QEMU emulates. The IDE positions are at the legacy ports
// (1F0h-1F7h, 170h-177h) on both.
enum class Board {
  // i440FX with its PIIX3 IDE controller, as a PC of the nineties: the
  // drives on the IDE positions are SeaBIOS's hard disks 80h, 81h, ... as
  // well, and SeaBIOS has IDENTIFIED them at boot. QEMU answers every later
  // IDENTIFY with what it answered then, and powers its drives up in
  // READ MULTIPLE mode with 16 sectors a block.
  kPc,
  // Q35 with SeaBIOS's hard disks on the AHCI controller (AttachSataDisk),
  // and the IDE positions on ISA IDE controllers that SeaBIOS does not
  // look at: the first command such a drive sees is the loader's or the
  // program's, so a block size set before the program runs is what its
  // IDENTIFY reports. A channel without drives has no controller: its
  // ports read FFh.
  kQ35IsaIde,
};

// A fault that QEMU's blkdebug driver puts between a drive and its image:
// every read (or write) request that touches `sector` fails with EIO, each
// time it is made, and the image is left as it was. The IDE controller
// then ends the command with ERR and ABRT; SeaBIOS turns that into a
// failed int 13h call. A request of several sectors fails as a whole when
// one of them is listed.
enum class Io { kRead, kWrite };
// For InjectedError::sector: every request of that kind.
constexpr int64_t kEverySector = -1;
struct InjectedError {
  Io io;
  int64_t sector;  // 512-byte sector of the image, or kEverySector
};

struct RunResult {
  std::string output;     // console output, CR LF turned into LF
  std::string rawOutput;  // console output as the program wrote it
  int exitCode = -1;
  // Every file the loader held at the end, the session's and those the
  // program made, by upper-case name.
  std::map<std::string, std::string> files;
  // ATA commands written to the command registers at the legacy ports, in
  // order, from the boot on: on the PC board SeaBIOS's own come first.
  std::vector<AtaCommand> ataCommands;
};

class Qemu {
 public:
  // `program`: the .COM file to run; `loader`: the loader's flat binary
  // (boot sector first).
  Qemu(std::filesystem::path program, std::filesystem::path loader,
       Board board = Board::kPc);
  // Removes the session folder, unless the test has failed or
  // BRIMLET_KEEP_QEMU is set (then says where it is).
  ~Qemu();
  Qemu(const Qemu&) = delete;
  Qemu& operator=(const Qemu&) = delete;

  // A fresh folder of the session's own, for images and the like.
  const std::filesystem::path& Folder() const { return folder_; }

  // NAME=VALUE in the program's environment, in the order given.
  void SetEnvironment(std::string name, std::string value);

  // A file the program finds by `name` (DOS compares without case).
  void PutFile(const std::string& name, std::string_view bytes);

  // Puts the raw image at `image` on an IDE position as a hard disk of the
  // given geometry. On the PC board SeaBIOS makes the drives its hard disks
  // 80h, 81h, ... in the order of their positions. `errors`: the requests
  // of this drive that fail (the harness writes them as a blkdebug rules
  // file into the session folder).
  void AttachDisk(Position position, std::filesystem::path image,
                  Geometry geometry, std::vector<InjectedError> errors = {});

  // Board::kQ35IsaIde only: the next AHCI port gets the image; these are
  // SeaBIOS's hard disks 80h, 81h, ...
  void AttachSataDisk(std::filesystem::path image, Geometry geometry,
                      std::vector<InjectedError> errors = {});

  // Board::kQ35IsaIde only: before the program runs, the loader issues SET
  // MULTIPLE MODE with this block size to the drive at `position` (0:
  // READ MULTIPLE off). On Board::kPc the drive would take it but go on
  // reporting in IDENTIFY the block size SeaBIOS saw.
  void SetMultiple(Position position, int blockSize);

  // How long one Run() may take before QEMU is stopped (default 60 s).
  void SetTimeoutSeconds(int seconds) { timeoutSeconds_ = seconds; }

  // Boots QEMU once and runs the program with `arguments` as its command
  // tail (DOS puts a blank in front, as here; at most 125 characters).
  // Fails, with the reason, the console output and QEMU's messages, when no
  // complete result comes back (QEMU missing or stopped by the timeout, the
  // loader refusing the stream, the program never ending), and when the
  // loader noted anything: a call it could not serve, memory for files run
  // out; DOS would have done otherwise.
  ::testing::AssertionResult Run(const std::string& arguments,
                                 RunResult& result);

 private:
  struct Disk {
    int position;  // Position, or kSata + port
    std::filesystem::path image;
    Geometry geometry;
    std::vector<InjectedError> errors;
  };

  ::testing::AssertionResult Fail(const std::string& why) const;
  bool MakeFloppy(const std::string& arguments, std::string& error) const;
  bool WriteErrorRules(std::string& error) const;
  std::filesystem::path RulesFile(const Disk& disk) const;
  std::vector<std::string> CommandLine() const;

  std::filesystem::path root_;    // the session: floppy, logs, results
  std::filesystem::path folder_;  // the test's own files
  std::filesystem::path program_;
  std::filesystem::path loader_;
  std::vector<std::pair<std::string, std::string>> environment_;
  std::vector<std::pair<std::string, std::string>> files_;
  static constexpr int kSata = 100;
  Board board_;
  std::vector<Disk> disks_;
  int sataDisks_ = 0;
  int multiple_[4] = {-1, -1, -1, -1};  // -1: leave the drive alone
  std::vector<std::string> setupErrors_;
  int timeoutSeconds_ = 60;
};

// ---------------------------------------------------------------------------
// For the tests

// An image of `geometry` in which every sector is its own: its number (32
// bits) and `tag` in front, the rest from a generator that runs on through
// the whole image.
std::string PatternImage(Geometry geometry, uint8_t tag);

std::string ReadFile(const std::filesystem::path& path);
bool WriteFile(const std::filesystem::path& path, std::string_view bytes);
// Overwrites whole sectors from sector `first` of an existing image, in
// place (a sparse image stays sparse).
bool WriteSectors(const std::filesystem::path& path, int64_t first,
                  std::string_view bytes);

// The sector hash the writer checks: the sum of (i + 1) x byte i, as 8 hex
// digits.
std::string SectorHash(std::string_view sector);

// The numbers of the sectors in which two images differ.
std::vector<int64_t> ChangedSectors(std::string_view before,
                                    std::string_view after);

// The bytes of `count` sectors from sector `first` of the image at `path`,
// as dd reads them (dd if=path bs=512 skip=first count=count).
std::string DdSectors(const std::filesystem::path& path, int64_t first,
                      int64_t count);

// Runs `command` through /bin/sh, standard output and error together into
// `output`; gives the exit status (-1 when it did not end normally).
int Shell(const std::string& command, std::string& output);

}  // namespace qemutest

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
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qemu/loader_names.h"
#include "qemu/loader_session.h"

namespace qemutest {

// The session, the results and the test helpers are the Bochs harness's as
// well (loader_names.h).
using namespace loadernames;

// A drive's geometry (Geometry) is its own, as IDENTIFY reports it.
// SeaBIOS, asked for no translation, works in the same geometry while there
// are at most 1024 cylinders: function 48h reports them all, function 08h
// one fewer.

// No geometry given: QEMU guesses it from the image's size and partition
// table, SeaBIOS picks the translation.
inline constexpr Geometry kGuessedGeometry{0, 0, 0};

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

class Qemu {
 public:
  // `program`: the .COM file to run; `loader`: the loader's flat binary
  // (boot sector first).
  Qemu(std::filesystem::path program, std::filesystem::path loader, Board board = Board::kPc);
  // The session folder goes when the Qemu does, unless the test has
  // failed or BRIMLET_KEEP_QEMU is set (then it says where it is).
  Qemu(const Qemu&) = delete;
  Qemu& operator=(const Qemu&) = delete;

  // A fresh folder of the session's own, for images and the like.
  const std::filesystem::path& Folder() const { return session_.Folder(); }

  // NAME=VALUE in the program's environment, in the order given.
  void SetEnvironment(std::string name, std::string value) {
    session_.SetEnvironment(std::move(name), std::move(value));
  }

  // A file the program finds by `name` (DOS compares without case).
  void PutFile(const std::string& name, std::string_view bytes) { session_.PutFile(name, bytes); }

  // Puts the raw image at `image` on an IDE position as a hard disk of the
  // given geometry (kGuessedGeometry: the one QEMU guesses from the image,
  // translated as SeaBIOS chooses, as with `qemu -hda image`). On the PC board SeaBIOS makes the
  // drives its hard disks 80h, 81h, ... in the order of their positions. `errors`: the requests of
  // this drive that fail (the harness writes them as a blkdebug rules file into the session
  // folder).
  void AttachDisk(Position position, std::filesystem::path image, Geometry geometry,
                  std::vector<InjectedError> errors = {});

  // Board::kQ35IsaIde only: the next AHCI port gets the image; these are
  // SeaBIOS's hard disks 80h, 81h, ...
  void AttachSataDisk(std::filesystem::path image, Geometry geometry,
                      std::vector<InjectedError> errors = {});

  // Board::kQ35IsaIde only: before the program runs, the loader issues SET
  // MULTIPLE MODE with this block size to the drive at `position` (0:
  // READ MULTIPLE off). On Board::kPc the drive would take it but go on
  // reporting in IDENTIFY the block size SeaBIOS saw.
  void SetMultiple(Position position, int blockSize);

  // Ctrl-C and a power cut at chosen int 21h calls (loadertest::Session).
  void BreakAt(uint8_t function, int count) { session_.BreakAt(function, count); }
  void CutAt(uint8_t function, int count) { session_.CutAt(function, count); }

  // How long one Run() may take before QEMU is stopped (default 60 s).
  void SetTimeoutSeconds(int seconds) { timeoutSeconds_ = seconds; }

  // Boots QEMU once and runs the program with `arguments` as its command
  // tail (DOS puts a blank in front, as here; at most 125 characters).
  // Fails, with the reason, the console output and QEMU's messages, when no
  // complete result comes back (QEMU missing or stopped by the timeout, the
  // loader refusing the stream, the program never ending), and when the
  // loader noted anything: a call it could not serve, memory for files run
  // out; DOS would have done otherwise. A program with a map beside it also
  // fails when its stack went too deep (loadertest::Session::CheckStack).
  ::testing::AssertionResult Run(const std::string& arguments, RunResult& result);

 private:
  struct Disk {
    int position;  // Position, or kSata + port
    std::filesystem::path image;
    Geometry geometry;
    std::vector<InjectedError> errors;
  };

  ::testing::AssertionResult Fail(const std::string& why) const;
  bool WriteErrorRules(std::string& error) const;
  std::filesystem::path RulesFile(const Disk& disk) const;
  std::vector<std::string> CommandLine() const;

  loadertest::Session session_;
  static constexpr int kSata = 100;
  Board board_;
  std::vector<Disk> disks_;
  int sataDisks_ = 0;
  int timeoutSeconds_ = 60;
};

}  // namespace qemutest

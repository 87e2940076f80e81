// Runs BRIMLET.COM (or any .COM program) in Bochs with its own BIOS and ATA
// model, without DOS, and hands back what it printed, its exit code and its
// files: a second real BIOS and IDE controller beside QEMU's.
//
// Each Run() builds the same boot floppy as the QEMU harness (our loader,
// loader_session.h), with its machine byte set for Bochs, writes a bochsrc
// for the session, and boots a fresh Bochs with the session's images on
// the ATA positions. The loader sends the console, the files and the exit
// code back through the parallel port, whose file Bochs writes without any
// baud-rate timing, and ends Bochs through its shutdown port.
//
// Facts of Debian's Bochs 2.7 that shape this: it has no display without a
// screen but `term`, which draws into a terminal that must be read or Bochs
// stops when its screen scrolls (the harness gives it a pty and reads it
// all into terminal.out); it has the debugger compiled in, so it starts
// with `-rc` and a file holding `c`; with `clock: sync=none` and a fixed
// `ips` its time is counted in instructions, so runs repeat; its floppy
// costs about 11 ms of that time a sector, so only the program and small
// files travel on the floppy, disks are ATA images.
//
//   bochstest::Bochs bochs(BRIMLET_COM, BRIMLET_QEMU_LOADER);
//   bochs.AttachDisk(bochstest::kPrimaryMaster, image, {20, 16, 63});
//   bochstest::RunResult result;
//   ASSERT_TRUE(bochs.Run("TOLVASK 1 0 0 1 8 OUT.BIN", result));
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qemu/loader_names.h"
#include "qemu/loader_session.h"

namespace bochstest {

using namespace loadernames;

// Empty when Bochs, its BIOS, its VGA BIOS and its term display are
// installed; else what is missing, for GTEST_SKIP.
std::string Missing();

class Bochs {
 public:
  // `program`: the .COM file to run; `loader`: the loader's flat binary
  // (boot sector first), the QEMU harness's.
  Bochs(std::filesystem::path program, std::filesystem::path loader);
  // The session folder goes when the Bochs does, unless the test has
  // failed or BRIMLET_KEEP_BOCHS is set (then it says where it is).
  Bochs(const Bochs&) = delete;
  Bochs& operator=(const Bochs&) = delete;

  // A fresh folder of the session's own, for images and the like.
  const std::filesystem::path& Folder() const { return session_.Folder(); }

  // NAME=VALUE in the program's environment, in the order given.
  void SetEnvironment(std::string name, std::string value) {
    session_.SetEnvironment(std::move(name), std::move(value));
  }

  // A file the program finds by `name` (DOS compares without case).
  void PutFile(const std::string& name, std::string_view bytes) { session_.PutFile(name, bytes); }

  // Puts the raw image at `image` on an ATA position (ata0 or ata1, master
  // or slave) as a hard disk of the given geometry. Bochs's BIOS makes the
  // drives its hard disks 80h, 81h, ... in the order of their positions;
  // it asks for no translation up to 1024 cylinders and for LBA-assisted
  // translation beyond. A geometry of 0 cylinders leaves it to Bochs, which
  // sizes the drive by its image: the way to a drive larger than Bochs's
  // largest geometry option (262143 cylinders).
  void AttachDisk(Position position, std::filesystem::path image, Geometry geometry);

  // Takes the controller of channel 0 (primary) or 1 (secondary) out of
  // the machine: its ports then read FFh. Both are there by default.
  void RemoveChannel(int channel);

  // Fills RunResult::ataCommands from the debug log of Bochs's ATA model,
  // which then writes a line for every port access: for short runs.
  void TraceAta() { traceAta_ = true; }

  // Ctrl-C and a power cut at chosen int 21h calls (loadertest::Session).
  void BreakAt(uint8_t function, int count) { session_.BreakAt(function, count); }
  void CutAt(uint8_t function, int count) { session_.CutAt(function, count); }

  // How long one Run() may take before Bochs is stopped (default 60 s).
  void SetTimeoutSeconds(int seconds) { timeoutSeconds_ = seconds; }

  // Boots Bochs once and runs the program with `arguments` as its command
  // tail (at most 125 characters). Fails, with the reason, Bochs's log and
  // the end of its screen, when no complete result comes back (Bochs
  // missing or stopped by the timeout, the loader refusing the stream, the
  // program never ending), when Bochs did not end through its shutdown
  // port (another panic: a protocol error, a triple fault), when it logged
  // an error not allowed (see AllowError), when the loader noted anything,
  // and when the stack of a program with a map beside it went too deep
  // (loadertest::Session::CheckStack). With TraceAta, result.ataCommands is
  // filled either way.
  ::testing::AssertionResult Run(const std::string& arguments, RunResult& result);

  // An error line of Bochs's that holds `text` does not fail a Run(): for
  // a refusal the program is meant to meet and get past.
  void AllowError(std::string text) { allowedErrors_.push_back(std::move(text)); }

  // The lines Bochs logged at error level in the last Run(): what its
  // devices took for a guest's mistake, allowed or not.
  const std::vector<std::string>& Errors() const { return errors_; }

 private:
  struct Disk {
    Position position;
    std::filesystem::path image;
    Geometry geometry;
  };

  ::testing::AssertionResult Fail(const std::string& why) const;
  std::string Configuration() const;

  loadertest::Session session_;
  std::vector<Disk> disks_;
  bool channels_[2] = {true, true};
  bool traceAta_ = false;
  int timeoutSeconds_ = 60;
  std::vector<std::string> allowedErrors_;
  std::vector<std::string> errors_;
};

}  // namespace bochstest

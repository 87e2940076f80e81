// The app layer as the host program enters it: the program's run, its
// version, and the description of a disk that --disks prints. Only the
// host build has this part (the DOS build has no --disks); it is the one
// way the host reaches the core, and it names no type of the core, so that
// the host's files include no core header.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace app {

// The version --version prints and a mapfile names.
std::string_view ProgramVersion();

// Runs the program on the platform's command line and ends it with the
// chosen tool's exit code (ProgramEntry).
[[noreturn]] void RunProgram();

// Runs `body` with what it prints kept in `printed` rather than shown, and
// returns its result; false when the program ended inside it (the watchdog's
// "Disk timeout."). The host supplies it: the console and the end of the
// program are the host's.
using QuietRun = std::function<bool(const std::function<bool()>& body, std::string& printed)>;

// Opens disks as a tool would and describes each in one line of key=value
// fields, for --disks.
class DiskLister {
 public:
  explicit DiskLister(QuietRun quietly) : quietly_(std::move(quietly)) {}

  // Arms the watchdog and checks the system, as a tool does first. False,
  // with the check's words on one line in `problem`, when the program may
  // not run here (Windows NT).
  bool CheckSystem(std::string& problem);
  // "disk=1 image=PATH bios=C/H/S geometry=C/H/S sectors=N ...", or the
  // reason the opening gave as error="...". After CheckSystem.
  std::string Describe(std::string_view designator, const std::string& image) const;

 private:
  QuietRun quietly_;
  std::string windowsText_;  // as the system check found it
};

}  // namespace app

// The seam's console: the program's output on standard output (or in a
// test's capture), and the progress line of a long dump on standard error.
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/host/host.h"
#include "platform/host/host_internal.h"
#include "platform/host/pc/machine.h"
#include "platform/host/shell_quote.h"
#include "platform/platform.h"

namespace host {
namespace {

std::string* consoleCapture = nullptr;

// The progress line of a long run on standard error, when that is a
// terminal; a short run or a redirected one shows nothing. Whatever else is
// printed clears it first, so that no message starts behind it.
constexpr uint32_t kProgressMinimum = 4096;
struct ProgressLine {
  bool shown = false;
  uint32_t done = 0;  // as last reported, also when nothing is shown
  uint32_t total = 0;
  std::chrono::steady_clock::time_point started, shownAt;
};
ProgressLine progress;

// The width of the terminal on standard error, asked every time, as the
// user may resize it; 80 when it does not say.
unsigned TerminalColumns() {
  winsize size{};
  if (::ioctl(2, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  return 80;
}

void ConsoleOut(std::string_view text) {
  ClearProgress();
  if (consoleCapture) {
    consoleCapture->append(text);
  } else {
    std::fwrite(text.data(), 1, text.size(), stdout);
  }
}

void Progress(uint32_t done, uint32_t total) {
  static const bool terminal = ::isatty(2) == 1;
  progress.done = done;
  progress.total = total;
  if (!terminal || total <= kProgressMinimum) return;
  if (done >= total) {
    ClearProgress();
    return;
  }
  // The clock is looked at only now and then.
  if (done % 256 != 1) return;
  const auto now = std::chrono::steady_clock::now();
  if (done == 1) {
    progress.started = progress.shownAt = now;
    return;
  }
  if (now - progress.shownAt < std::chrono::milliseconds(200)) return;
  progress.shownAt = now;
  const double seconds = std::chrono::duration<double>(now - progress.started).count();
  const double rate = seconds > 0 ? done / seconds : 0;  // sectors a second
  const double left = rate > 0 ? (total - done) / rate : 0;
  const std::string line = ProgressText(done, total, rate * 512 / 1e6, left, TerminalColumns());
  std::fprintf(stderr, "\r%s\033[K", line.c_str());
  progress.shown = true;
}

}  // namespace

std::string ProgressText(uint32_t done, uint32_t total, double megabytesPerSecond,
                         double secondsLeft, unsigned columns) {
  const unsigned percent = total == 0 ? 100 : static_cast<unsigned>(uint64_t{done} * 100 / total);
  char forms[4][128];
  // The whole line, then ever fewer fields, until one fits.
  std::snprintf(forms[0], sizeof forms[0], "%u%% %u of %u sectors, %.1f MB/s, %.0f s left", percent,
                done, total, megabytesPerSecond, secondsLeft);
  std::snprintf(forms[1], sizeof forms[1], "%u%%, %.1f MB/s, %.0f s left", percent,
                megabytesPerSecond, secondsLeft);
  std::snprintf(forms[2], sizeof forms[2], "%u%%, %.0f s left", percent, secondsLeft);
  std::snprintf(forms[3], sizeof forms[3], "%u%%", percent);
  // The last column stays free: a line that fills it leaves the cursor
  // waiting to wrap on many terminals.
  for (const char* form : forms) {
    if (std::strlen(form) < columns) return form;
  }
  return "";
}

void ClearProgress() {
  if (!progress.shown) return;
  std::fputs("\r\033[K", stderr);
  progress.shown = false;
}

DumpCount DumpProgress() { return {progress.done, progress.total}; }

bool InDumpRun() { return progress.total > 0 && progress.done < progress.total; }

void CaptureConsole(std::string* capture) { consoleCapture = capture; }

namespace {

// After a disk word was refused: what the machine has, where the word
// names none of it.
std::string DiskNotOpened(int32_t number, std::string_view typed) {
  constexpr int32_t kFirstBios = 0x80;
  const pc::MachineConfig& machine = pc::CurrentMachine().config();
  std::string name, disks;
  for (size_t i = 0; i < machine.biosDisks.size(); ++i) {
    const std::string disk = std::to_string(i + 1);
    if (number == kFirstBios + static_cast<int32_t>(i)) name = disk;
    disks += (disks.empty() ? "" : ", ") + disk;
  }
  for (int i = 0; i < pc::kAtaPositions; ++i) {
    if (!machine.ata[i]) continue;
    if (number == i + 1) name = pc::kAtaPositionNames[i].designator;
    disks += (disks.empty() ? "" : ", ") + std::string(pc::kAtaPositionNames[i].designator);
  }
  // A disk the machine has failed for a reason its message gives; a BIOS
  // disk of a PC without any has had the PC's own note.
  if (!name.empty() || (number >= kFirstBios && machine.biosDisks.empty())) return "";
  const std::string has =
      disks.empty() ? "this machine has no disks"
                    : "this machine's disks are " + disks + " (brimlet --disks shows them)";
  if (number == 0) {
    return "<disknumber> is " + ShellQuoted(typed) +
           ": 1 to 8 for the BIOS disks 80h-87h, PM, PS, SM or SS for the IDE positions; " + has;
  }
  return "there is no disk " + UpperCase(typed) + ": " + has;
}

}  // namespace

void Explain(const std::string& text) {
  ClearProgress();
  // After the message it explains, also where both go to one file.
  std::fflush(stdout);
  std::fprintf(stderr, "brimlet: %s\n", text.c_str());
}

std::string UpperCase(std::string_view text) {
  std::string upper(text);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return upper;
}

}  // namespace host

namespace platform {

void ConsoleWrite(std::string_view text) { host::ConsoleOut(text); }
void ConsoleEndLine() { host::ConsoleOut("\n"); }

void SectorRefused(const RefusedSector& refused) {
  const std::string geometry = std::to_string(refused.cylinders) + "/" +
                               std::to_string(refused.heads) + "/" +
                               std::to_string(refused.sectors);
  const std::string last = "cylinder " + std::to_string(refused.cylinders - 1) + ", head " +
                           std::to_string(refused.heads - 1) + ", sector " +
                           std::to_string(refused.sectors);
  const std::string sector = "sector " + std::to_string(refused.sector);
  if (refused.sector < 0) {
    host::Explain("the disk's geometry is " + geometry + ": cylinders 0 to " +
                  std::to_string(refused.cylinders - 1) + ", heads 0 to " +
                  std::to_string(refused.heads - 1) + ", sectors 1 to " +
                  std::to_string(refused.sectors) + "; its last sector is " + last);
  } else if (refused.limit < refused.diskSectors && refused.sector < refused.diskSectors) {
    host::Explain(sector +
                  " is on the disk, but past 2^31 - 1 = " + std::to_string(refused.limit - 1) +
                  ", the last sector this program can address; the geometry " + geometry +
                  " ends at " + last);
  } else if (refused.limit > refused.diskSectors) {
    host::Explain(sector + " is past the end: the disk reports " + std::to_string(refused.limit) +
                  " sectors, 0 to " + std::to_string(refused.limit - 1) + "; its geometry " +
                  geometry + " ends at " + last);
  } else {
    host::Explain(sector + " is past the end: the disk's geometry " + geometry + " holds " +
                  std::to_string(refused.diskSectors) + " sectors, 0 to " +
                  std::to_string(refused.diskSectors - 1) + ", the last at " + last);
  }
}

void ExplainRefusal(Refusal what, int32_t place, std::string_view text) {
  switch (what) {
    case Refusal::kCylinders:
      host::Explain(
          "<cylinders> is the count brimlet --disks shows in geometry=C/H/S (not in bios=)");
      return;
    case Refusal::kNumber: {
      // Named as the usage text names it; options and the keyword are
      // not counted.
      const std::string_view line = CommandLine();
      const std::string_view first = line.substr(0, line.find(kArgumentSeparator));
      const bool dump = first.size() == 7 && host::UpperCase(first) == "TOLVASK";
      const char* name = place == 2   ? "<cylinder>"
                         : place == 3 ? "<head>"
                         : place == 4 ? "<sector>"
                         : dump       ? "<no of sectors>"
                                      : "<cylinders>";
      host::Explain(std::string(name) + " is " + host::ShellQuoted(text) +
                    ", which is no number: 1 to 9 decimal digits, a - in front if negative");
      return;
    }
    case Refusal::kHash: {
      const std::string hash = host::UpperCase(text);
      const bool hex =
          hash.size() == 8 && hash.find_first_not_of("0123456789ABCDEF") == std::string::npos;
      if (!hex) {
        host::Explain("the hash is 8 hexadecimal digits, not " + host::ShellQuoted(text) +
                      "; brimlet gethash FILE prints the hash of a 512-byte file");
      } else if (hash == "00000000") {
        host::Explain(
            "00000000 is not the hash of the sector's present content, and stands for any "
            "content only with FORCE or CHECKFILE");
      } else {
        host::Explain(hash +
                      " is not the hash of the sector's present content: dump the sector with "
                      "TOLVASK ... 1 FILE NOHEADER and take its hash with GETHASH FILE");
      }
      return;
    }
    case Refusal::kFileExists:
      host::Explain(host::ShellQuoted("+" + std::string(text)) +
                    " appends to it; another name makes a new file");
      return;
    case Refusal::kFileSize: {
      struct stat st {};
      const std::string name(text);
      if (::stat(name.c_str(), &st) != 0) return;
      const std::string size = host::ShellQuoted(name) + " is " + std::to_string(st.st_size) +
                               (st.st_size == 1 ? " byte" : " bytes") + ", not 512";
      // A one-sector dump behind its header is the likely mistake.
      if (st.st_size == 1024) {
        host::Explain(size +
                      ": a dump holds a 512-byte header before the sector unless made "
                      "with NOHEADER; tail -c 512 " +
                      host::ShellQuoted(name) + " > SECTOR.BIN keeps the sector");
      } else {
        host::Explain(size + ": the file must hold exactly one sector");
      }
      return;
    }
    case Refusal::kOutputFile:
      if (host::openFailedPath == text) {
        host::Explain(host::ShellQuoted(text) + ": " + host::openFailedReason);
      }
      return;
    case Refusal::kDisk:
      if (const std::string note = host::DiskNotOpened(place, text); !note.empty())
        host::Explain(note);
      return;
    case Refusal::kSecondFat:
      host::Explain("the second FAT was looked for in sector " + std::to_string(place) +
                    ": the boot sector's, plus <reserved>, plus <fatsize>");
      return;
  }
}

void ReportLine(std::string_view text) {
  host::ClearProgress();
  std::fprintf(stderr, "brimlet: %.*s\n", static_cast<int>(text.size()), text.data());
}

// Called by the dump after each sector it has written: the place to stop.
void ShowProgress(uint32_t done, uint32_t total) {
  host::Progress(done, total);
  host::EndIfSignalled();
}

}  // namespace platform

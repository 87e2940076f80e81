/*
 * Formats platform calls as text lines and sends each to an open trace file, a capture string, or
 * both. The flag that callers test is recomputed whenever either destination changes. A failed
 * write does not interrupt the traced call: its first error is remembered and comes out when the
 * trace is closed, so only closing tells whether the file is whole. Opening a trace closes the
 * former one first.
 */
#include "platform/host/trace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "platform/host/file_kind.h"

namespace host {

bool traceOn = false;

namespace {

std::FILE* traceFile = nullptr;
std::string tracePath;
int traceError = 0;  // errno of the first write that failed; 0 while none did
// Borrowed, not owned: the string must outlive its use here, until another pointer or null is set.
std::string* traceCapture = nullptr;

void UpdateTraceOn() { traceOn = traceFile != nullptr || traceCapture != nullptr; }

void NoteFailure() {
  // Zero means no failure, so an error that left errno at 0 is recorded as EIO.
  if (traceError == 0) traceError = errno != 0 ? errno : EIO;
}

[[gnu::format(printf, 1, 2)]] void Line(const char* format, ...) {
  // A longer line is cut to 255 characters; the newline is added afterwards and survives.
  char line[256];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  if (traceFile && traceError == 0) {
    if (std::fputs(line, traceFile) == EOF || std::fputc('\n', traceFile) == EOF) NoteFailure();
  }
  // Capturing goes on even after the file has failed.
  if (traceCapture) traceCapture->append(line).push_back('\n');
}

}  // namespace

bool OpenTrace(const std::string& path, std::string& problem) {
  // A trace this one replaces was the last run's (the tests'): what became
  // of it is no problem of this one.
  std::string lastRuns;
  CloseTrace(lastRuns);
  if (path.empty()) return true;
  auto refuse = [&](const std::string& why) {
    problem = why;
    return false;
  };
  // Looked at before it is opened, and opened without waiting for a reader.
  struct stat info;
  if (::stat(path.c_str(), &info) == 0 && !SpecialFileKind(info).empty()) {
    return refuse("is " + SpecialFileKind(info) + ", not a trace file");
  }
  // With O_NONBLOCK, a FIFO that has no reader makes the open fail at once instead of hanging.
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0666);
  if (fd < 0) return refuse(std::string("cannot open the trace file: ") + std::strerror(errno));
  // Checks the opened file itself, since the path may have come to name another one after the stat
  // above.
  if (::fstat(fd, &info) != 0 || !SpecialFileKind(info).empty()) {
    ::close(fd);
    return refuse("is " + SpecialFileKind(info) + ", not a trace file");
  }
  traceFile = ::fdopen(fd, "a");
  if (traceFile == nullptr) {
    // Saved first, because close may change errno.
    const int error = errno;
    ::close(fd);
    return refuse(std::string("cannot open the trace file: ") + std::strerror(error));
  }
  tracePath = path;
  traceError = 0;
  UpdateTraceOn();
  // Which run the lines that follow are of: a trace is appended to.
  const std::string_view shown = platform::ShownCommandLine();
  // Written directly, as a long command line would be cut by Line's buffer; a capture does not get
  // this header.
  if (std::fputs("# ", traceFile) == EOF ||
      std::fwrite(shown.data(), 1, shown.size(), traceFile) != shown.size() ||
      std::fputc('\n', traceFile) == EOF) {
    NoteFailure();
  }
  return true;
}

bool CloseTrace(std::string& problem) {
  if (traceFile == nullptr) return true;
  // Cleared so that an old, unrelated errno is not taken for the cause.
  errno = 0;
  if (std::fflush(traceFile) != 0 || std::ferror(traceFile)) NoteFailure();
  errno = 0;
  if (std::fclose(traceFile) != 0) NoteFailure();
  traceFile = nullptr;
  UpdateTraceOn();
  const int error = traceError;
  traceError = 0;
  if (error == 0) return true;
  problem = tracePath + ": the trace is incomplete: " + std::strerror(error);
  return false;
}

void CaptureTrace(std::string* capture) {
  traceCapture = capture;
  UpdateTraceOn();
}

void TraceInterrupt(uint8_t number, const platform::RegisterSet& in,
                    const platform::RegisterSet& out, std::optional<PacketNote> packet) {
  // The longest note, " DAP=65535:4294967295", takes 21 characters and fits.
  char dap[32] = "";
  if (packet) std::snprintf(dap, sizeof dap, " DAP=%u:%u", packet->count, packet->sector);
  Line(
      "INT %02X AX=%04X BX=%04X CX=%04X DX=%04X SI=%04X DI=%04X DS=%04X ES=%04X"
      " -> AX=%04X BX=%04X CX=%04X DX=%04X CF=%d%s",
      number, in.ax, in.bx, in.cx, in.dx, in.si, in.di, in.ds, in.es, out.ax, out.bx, out.cx,
      out.dx, out.flags & platform::kCarryFlag ? 1 : 0, dap);
}

void TracePortIn8(uint16_t port, uint8_t value) { Line("IN %03X %02X", port, value); }
void TracePortOut8(uint16_t port, uint8_t value) { Line("OUT %03X %02X", port, value); }
void TracePortIn16(uint16_t port, uint16_t value) { Line("INW %03X %04X", port, value); }
void TracePortOut16(uint16_t port, uint16_t value) { Line("OUTW %03X %04X", port, value); }
// The count is decimal and the data is left out: 256 words from port 1F0h give "INSW 1F0 256".
void TracePortIn16Repeated(uint16_t port, uint16_t words) { Line("INSW %03X %u", port, words); }

}  // namespace host

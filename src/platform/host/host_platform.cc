// The seam on Linux: the program's interrupts and ports reach the emulated
// PC, everything else the ordinary services of the host.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>
#include <string>

#include "platform/host/host.h"
#include "platform/host/pc/machine.h"
#include "platform/host/trace.h"
#include "platform/platform.h"

namespace host {
namespace {

std::string commandLine;
std::string* consoleCapture = nullptr;

// Open files by handle; DOS gives a program about this many too.
constexpr int kMaxFiles = 16;
std::array<int, kMaxFiles> openFiles = [] {
  std::array<int, kMaxFiles> a{};
  a.fill(-1);
  return a;
}();

int Descriptor(platform::FileHandle file) {
  if (file < 0 || file >= kMaxFiles) return -1;
  return openFiles[static_cast<size_t>(file)];
}

bool WriteAll(int fd, const uint8_t* data, size_t count, off_t offset) {
  size_t put = 0;
  while (put < count) {
    const ssize_t n = ::pwrite(fd, data + put, count - put, offset + static_cast<off_t>(put));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    put += static_cast<size_t>(n);
  }
  return true;
}

// Writes that follow each other, upwards or downwards, are gathered into one
// bounded buffer per file and stored with one system call: the program
// writes a dump 512 bytes at a time. Anything that reads the file, asks its
// length or closes it stores the gathered bytes first, and so does the end
// of the program.
class WriteGather {
 public:
  // Small enough to stay in the L2 cache beside the image window.
  static constexpr uint32_t kCapacity = 1u << 17;

  bool Write(int fd, uint32_t offset, const uint8_t* data, uint16_t count) {
    if (!buffer_) buffer_ = std::make_unique<uint8_t[]>(kCapacity);
    const uint64_t end = static_cast<uint64_t>(offset) + count;
    if (fd_ == fd && lo_ != hi_) {
      if (offset == hi_ && end <= start_ + kCapacity) {
        std::memcpy(&buffer_[hi_ - start_], data, count);
        hi_ = end;
        return true;
      }
      if (end == lo_ && offset >= start_) {
        std::memcpy(&buffer_[offset - start_], data, count);
        lo_ = offset;
        return true;
      }
    }
    const bool downwards = fd_ == fd && end == lo_;
    if (!Flush()) return false;
    fd_ = fd;
    // Going down, the run grows towards the start of the buffer.
    start_ = downwards ? (end > kCapacity ? end - kCapacity : 0) : offset;
    lo_ = offset;
    hi_ = end;
    std::memcpy(&buffer_[offset - start_], data, count);
    return true;
  }

  // Stores what was gathered for `fd` (any file when fd is -1).
  bool Flush(int fd = -1) {
    if (lo_ == hi_ || (fd >= 0 && fd != fd_)) return true;
    const bool ok = WriteAll(fd_, &buffer_[lo_ - start_], hi_ - lo_, static_cast<off_t>(lo_));
    lo_ = hi_ = 0;
    return ok;
  }
  // Forgets the file, once flushed, so that a reused descriptor starts anew.
  void Forget(int fd) {
    if (fd == fd_) fd_ = -1;
  }

 private:
  std::unique_ptr<uint8_t[]> buffer_;
  int fd_ = -1;
  uint64_t start_ = 0;  // file offset of buffer_[0]
  uint64_t lo_ = 0;     // gathered bytes: [lo_, hi_)
  uint64_t hi_ = 0;
};
WriteGather gather;
bool writeFailed[kMaxFiles] = {};

std::string PathOf(std::string_view name) { return std::string(name); }

const auto startTime = std::chrono::steady_clock::now();
uint32_t (*tickSource)() = nullptr;

void ClearProgress();

void ConsoleOut(std::string_view text) {
  ClearProgress();
  if (consoleCapture) {
    consoleCapture->append(text);
  } else {
    std::fwrite(text.data(), 1, text.size(), stdout);
  }
}

// The packet of an extended read or write, for the trace.
std::optional<PacketNote> PacketOf(uint8_t number, const platform::RegisterSet& regs) {
  const uint8_t function = static_cast<uint8_t>(regs.ax >> 8);
  if (number != 0x13 || (function != 0x42 && function != 0x43)) return std::nullopt;
  const uint8_t* dap = pc::CurrentMachine().memory().Resolve({regs.ds, regs.si}, 16);
  if (!dap) return std::nullopt;
  PacketNote note{};
  note.count = static_cast<uint16_t>(dap[2] | dap[3] << 8);
  note.sector = static_cast<uint32_t>(dap[8] | dap[9] << 8 | dap[10] << 16) |
                static_cast<uint32_t>(dap[11]) << 24;
  return note;
}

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

void ClearProgress() {
  if (!progress.shown) return;
  std::fputs("\r\033[K", stderr);
  progress.shown = false;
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
  std::fprintf(stderr, "\r%u of %u sectors, %.1f MB/s, %.0f s left\033[K", done, total,
               rate * 512 / 1e6, left);
  progress.shown = true;
}

// Ctrl-C, SIGTERM and SIGHUP. Once a file is open for writing, the handler
// only notes the signal; the program ends at its next platform call, after
// the sector in hand, with what was gathered written out, and then dies of
// that signal as it would have at once (the shell sees 128 + the signal). A
// second signal ends it at once. Before any file is written there is nothing
// to keep, and the default action stays.
constexpr std::array<int, 3> kEndingSignals = {SIGINT, SIGTERM, SIGHUP};
volatile std::sig_atomic_t pendingSignal = 0;
std::string outputName;  // the file last opened for writing

extern "C" void NoteEndingSignal(int sig) {
  if (pendingSignal != 0) {
    std::signal(sig, SIG_DFL);
    ::raise(sig);  // delivered as the handler returns
    return;
  }
  pendingSignal = sig;
}

void ArmEndingSignals() {
  static bool armed = false;
  if (armed) return;
  armed = true;
  for (const int sig : kEndingSignals) {
    struct sigaction old {};
    // Ignored when we were started (nohup, a background job): stays so.
    if (::sigaction(sig, nullptr, &old) != 0 || old.sa_handler == SIG_IGN) continue;
    struct sigaction action {};
    action.sa_handler = NoteEndingSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(sig, &action, nullptr);
  }
}

// False when what was gathered could not be stored.
bool CloseAll() {
  const bool stored = gather.Flush();
  for (int& fd : openFiles) {
    if (fd >= 0) {
      gather.Forget(fd);
      ::close(fd);
    }
    fd = -1;
  }
  return stored;
}

[[noreturn]] void EndOnSignal() {
  const int sig = pendingSignal;
  const bool stored = CloseAll();
  ClearProgress();
  std::fflush(stdout);
  // A dump reports each sector it has written; before the first one, or
  // outside a dump, there is no count to give.
  const bool inDump = progress.total > 0 && !outputName.empty();
  if (inDump && !stored) {
    std::fprintf(stderr, "brimlet: interrupted after %u of %u sectors; %s could not be written\n",
                 progress.done, progress.total, outputName.c_str());
  } else if (inDump) {
    std::fprintf(stderr,
                 "brimlet: interrupted after %u of %u sectors; %s holds the sectors read so far\n",
                 progress.done, progress.total, outputName.c_str());
  } else {
    std::fputs("brimlet: interrupted\n", stderr);
  }
  CloseTrace();
  std::signal(sig, SIG_DFL);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, sig);
  ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
  ::raise(sig);
  std::_Exit(128 + sig);  // not reached: the signal's default is to end
}

// Where the program may stop on a noted signal.
inline void EndIfSignalled() {
  if (pendingSignal != 0) EndOnSignal();
}

void WritingTo(std::string_view name) {
  outputName = name;
  ArmEndingSignals();
}

bool InDumpRun() { return progress.total > 0 && progress.done < progress.total; }

}  // namespace

void SetCommandLine(std::string line) { commandLine = std::move(line); }
void SetTickSource(uint32_t (*source)()) { tickSource = source; }
void CaptureConsole(std::string* capture) { consoleCapture = capture; }

void CloseAllFiles() { CloseAll(); }

}  // namespace host

namespace platform {

void CallInterrupt(uint8_t number, RegisterSet& regs) {
  host::EndIfSignalled();
  const RegisterSet in = regs;
  // Read before the call: a write may be what the packet points at.
  const auto packet = host::TraceOn() ? host::PacketOf(number, regs) : std::nullopt;
  host::pc::CurrentMachine().Interrupt(number, regs);
  host::TraceInterrupt(number, in, regs, packet);
}

FarAddress FarAddressOf(const void* p, uint16_t size) {
  return host::pc::CurrentMachine().memory().AddressOf(p, size);
}

uint8_t PortIn8(uint16_t port) {
  host::EndIfSignalled();
  const uint8_t value = host::pc::CurrentMachine().PortIn8(port);
  host::TracePortIn8(port, value);
  return value;
}
void PortOut8(uint16_t port, uint8_t value) {
  host::EndIfSignalled();
  host::pc::CurrentMachine().PortOut8(port, value);
  host::TracePortOut8(port, value);
}
uint16_t PortIn16(uint16_t port) {
  host::EndIfSignalled();
  const uint16_t value = host::pc::CurrentMachine().PortIn16(port);
  host::TracePortIn16(port, value);
  return value;
}
void PortOut16(uint16_t port, uint16_t value) {
  host::EndIfSignalled();
  host::pc::CurrentMachine().PortOut16(port, value);
  host::TracePortOut16(port, value);
}
void PortIn16Repeated(uint16_t port, void* buffer, uint16_t words) {
  host::EndIfSignalled();
  // One block move, as rep insw is one instruction.
  host::pc::CurrentMachine().PortIn16Repeated(port, buffer, words);
  host::TracePortIn16Repeated(port, words);
}

void ConsoleWrite(std::string_view text) { host::ConsoleOut(text); }
void ConsoleEndLine() { host::ConsoleOut("\n"); }

std::string_view CommandLine() { return host::commandLine; }

void Exit(uint8_t code) {
  host::CloseAllFiles();
  host::ClearProgress();
  std::fflush(stdout);
  // A signal that came after the last platform call still decides how the
  // program ends.
  host::EndIfSignalled();
  throw host::ProgramExit{code};
}

bool GetEnvironment(std::string_view name, char* out, uint16_t capacity, uint16_t& length) {
  const char* value = std::getenv(std::string(name).c_str());
  if (!value) return false;
  const size_t n = std::strlen(value);
  if (n > capacity) return false;
  std::memcpy(out, value, n);
  length = static_cast<uint16_t>(n);
  return true;
}

Date GetDate() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return {static_cast<uint16_t>(local.tm_year + 1900), static_cast<uint8_t>(local.tm_mon + 1),
          static_cast<uint8_t>(local.tm_mday)};
}

Time GetTime() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  std::tm local{};
  localtime_r(&ts.tv_sec, &local);
  return {static_cast<uint8_t>(local.tm_hour), static_cast<uint8_t>(local.tm_min),
          static_cast<uint8_t>(local.tm_sec), static_cast<uint8_t>(ts.tv_nsec / 10000000)};
}

uint32_t TimerTicks() {
  if (host::tickSource) return host::tickSource();
  const auto elapsed = std::chrono::steady_clock::now() - host::startTime;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  const uint32_t tickMs = host::pc::CurrentMachine().config().dos.tickMs;
  return static_cast<uint32_t>(ms / (tickMs ? tickMs : 1));
}

uint32_t FineClock() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<uint32_t>(ts.tv_nsec) ^ static_cast<uint32_t>(ts.tv_sec) * 2654435761u;
}

bool FileExists(std::string_view name) {
  struct stat st{};
  return ::stat(host::PathOf(name).c_str(), &st) == 0;
}

FileHandle FileOpen(std::string_view name, FileMode mode) {
  int slot = 0;
  while (slot < host::kMaxFiles && host::openFiles[static_cast<size_t>(slot)] >= 0) ++slot;
  if (slot == host::kMaxFiles) return kNoFile;
  // O_NONBLOCK: opening a FIFO must not wait for a writer; it is refused
  // below like anything else that is not a plain file.
  int flags = O_CLOEXEC | O_NONBLOCK;
  switch (mode) {
    case FileMode::kRead: flags |= O_RDONLY; break;
    case FileMode::kReadWrite: flags |= O_RDWR; break;
    case FileMode::kCreate: flags |= O_RDWR | O_CREAT | O_EXCL; break;
  }
  const int fd = ::open(host::PathOf(name).c_str(), flags, 0666);
  if (fd < 0) return kNoFile;
  // A folder opens for reading on Linux, and so do FIFOs and devices; to
  // the program none of them is a file.
  struct stat st{};
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    return kNoFile;
  }
  // A file written into one of the machine's own images, by any path to
  // it, would change that disk under the program: it cannot be opened.
  if (mode != FileMode::kRead) {
    if (const auto disk = host::pc::CurrentMachine().DiskWithImage(st)) {
      std::fprintf(stderr, "brimlet: %.*s is the image of %s; the program does not write into it\n",
                   static_cast<int>(name.size()), name.data(), disk->c_str());
      ::close(fd);
      return kNoFile;
    }
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return kNoFile;
  }
  host::openFiles[static_cast<size_t>(slot)] = fd;
  host::writeFailed[slot] = false;
  if (mode != FileMode::kRead) host::WritingTo(name);
  return static_cast<FileHandle>(slot);
}

bool FileLength(FileHandle file, uint32_t& length) {
  const int fd = host::Descriptor(file);
  struct stat st{};
  if (fd < 0 || !host::gather.Flush(fd) || ::fstat(fd, &st) != 0) return false;
  // DOS file sizes are 32 bits; a larger file cannot be described.
  if (st.st_size < 0 || static_cast<uint64_t>(st.st_size) > 0xFFFFFFFFull) return false;
  length = static_cast<uint32_t>(st.st_size);
  return true;
}

bool FileRead(FileHandle file, uint32_t offset, void* buffer, uint16_t count, uint16_t& done) {
  const int fd = host::Descriptor(file);
  if (fd < 0 || !host::gather.Flush(fd)) return false;
  size_t got = 0;
  while (got < count) {
    const ssize_t n = ::pread(fd, static_cast<char*>(buffer) + got, count - got,
                              static_cast<off_t>(offset) + static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  done = static_cast<uint16_t>(got);
  return true;
}

bool FileWrite(FileHandle file, uint32_t offset, const void* buffer, uint16_t count) {
  const int fd = host::Descriptor(file);
  if (fd < 0) return false;
  // A file limit or a full disk shows when the bytes are stored, perhaps
  // only at the next flush; the file remembers it for FileClose.
  if (!host::gather.Write(fd, offset, static_cast<const uint8_t*>(buffer), count)) {
    host::writeFailed[file] = true;
    return false;
  }
  // In a dump the stop comes at its next ShowProgress, once the sector is
  // counted; elsewhere here, with the bytes handed over kept.
  if (!host::InDumpRun()) host::EndIfSignalled();
  return !host::writeFailed[file];
}

bool FileClose(FileHandle file) {
  const int fd = host::Descriptor(file);
  if (fd < 0) return false;
  const bool stored = host::gather.Flush(fd) && !host::writeFailed[file];
  host::gather.Forget(fd);
  host::openFiles[static_cast<size_t>(file)] = -1;
  host::writeFailed[file] = false;
  return ::close(fd) == 0 && stored;
}

// Called by the dump after each sector it has written: the place to stop.
void ShowProgress(uint32_t done, uint32_t total) {
  host::Progress(done, total);
  host::EndIfSignalled();
}

}  // namespace platform

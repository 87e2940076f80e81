#include "platform/host/pc/disk_image.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include "platform/host/pc/lock_wait.h"

namespace host::pc {
namespace {

// Reads `bytes` at `offset` into `out`, across short reads and signals.
// Returns the bytes that arrived; fewer than asked on failure or at the end
// of the file. A read through the page cache fails in whole pages: the
// bytes before the first failing page arrive, then the error.
size_t ReadFully(int fd, uint8_t* out, size_t bytes, uint64_t offset, uint64_t& calls) {
  size_t got = 0;
  while (got < bytes) {
    ++calls;
    const ssize_t n = ::pread(fd, out + got, bytes - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  return got;
}

size_t WriteFully(int fd, const uint8_t* data, size_t bytes, uint64_t offset) {
  size_t put = 0;
  while (put < bytes) {
    const ssize_t n = ::pwrite(fd, data + put, bytes - put, static_cast<off_t>(offset + put));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    put += static_cast<size_t>(n);
  }
  return put;
}

// Size in bytes of what `fd` names, or false when it is neither a regular
// file nor a block device. A block device is asked for its size; the inode
// of a device node says nothing about it.
bool SizeOf(int fd, uint64_t& bytes) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  if (S_ISREG(st.st_mode)) {
    bytes = static_cast<uint64_t>(st.st_size);
    return true;
  }
  if (!S_ISBLK(st.st_mode)) return false;
  uint64_t deviceBytes = 0;
  if (::ioctl(fd, BLKGETSIZE64, &deviceBytes) == 0) {
    bytes = deviceBytes;
    return true;
  }
  const off_t end = ::lseek(fd, 0, SEEK_END);
  if (end < 0) return false;
  bytes = static_cast<uint64_t>(end);
  return true;
}

}  // namespace

DiskImage::DiskImage(std::string path, Access access) : path_(std::move(path)), access_(access) {}

DiskImage::~DiskImage() {
  WindowChanging();
  if (fd_ >= 0) ::close(fd_);
  if (lockFd_ >= 0) ::close(lockFd_);
}

void DiskImage::Tell(Notice notice, const std::string& text) {
  if (notices_) notices_(notice, text);
}

bool DiskImage::Lock(int fd, bool exclusive) {
  return TakeLock(fd, exclusive, path_, [this] {
    Tell(Notice::kWaiting, path_ + " is in use by another run; waiting for it to finish");
  });
}

int DiskImage::OpenForWriting(bool& refused) {
  refused = false;
  // O_DSYNC: each write is stored before it returns, and a device that
  // fails to store it fails the write.
  constexpr int kFlags = O_RDWR | O_CLOEXEC | O_DSYNC;
  int fd = ::open(path_.c_str(), kFlags);
  if (fd < 0) return -1;
  struct stat st {};
  const bool device = ::fstat(fd, &st) == 0 && S_ISBLK(st.st_mode);
  // The lock comes first, so that a second run waits here for the first
  // rather than failing its O_EXCL open below.
  if (!Lock(fd, true)) {
    Tell(Notice::kNoLock,
         path_ + ": cannot lock it (" + std::strerror(errno) + "); it is not opened for writing");
    ::close(fd);
    refused = true;
    return -1;
  }
  if (!device) return fd;
  const int claimed = ::open(path_.c_str(), kFlags | O_EXCL);
  if (claimed < 0) {
    const int error = errno;
    ::close(fd);
    if (error != EBUSY) return -1;  // as if it could not be opened for writing
    Tell(Notice::kInUse, path_ + ": the device is in use (mounted?); it is not opened for writing");
    refused = true;
    return -1;
  }
  lockFd_ = fd;  // the lock lives as long as this descriptor
  return claimed;
}

bool DiskImage::TryOpen() {
  state_ = OpenState::kFailed;
  int fd = -1;
  if (access_ == Access::kReadWrite) {
    bool refused = false;
    fd = OpenForWriting(refused);
    if (refused) return false;
  }
  const bool writable = fd >= 0;
  // No write permission, a read-only mount or a write-protected device:
  // the disk still reads. A reader shares the image with other readers; a
  // file system that has no locks only costs it that protection.
  if (fd < 0) {
    fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    Lock(fd, false);
  }
  uint64_t bytes = 0;
  if (!SizeOf(fd, bytes)) {
    ::close(fd);
    if (lockFd_ >= 0) ::close(lockFd_);
    lockFd_ = -1;
    return false;
  }
  fd_ = fd;
  writable_ = writable;
  sectorCount_ = bytes / kImageSectorBytes;
  state_ = OpenState::kOpen;
  return true;
}

uint64_t DiskImage::SectorCount() { return Open() ? sectorCount_ : 0; }

bool DiskImage::Writable() { return Open() && writable_; }

DiskImage::DirectFd::~DirectFd() {
  if (fd >= 0) ::close(fd);
}

uint64_t DiskImage::FailedPageSectors() {
  static const uint64_t sectors = [] {
    const long page = ::sysconf(_SC_PAGESIZE);
    return std::max<uint64_t>(1, page > 0 ? static_cast<uint64_t>(page) / kImageSectorBytes : 8);
  }();
  return sectors;
}

bool DiskImage::InFailedPage(uint64_t sector) {
  return failedPages_.count(sector / FailedPageSectors()) != 0;
}

bool DiskImage::ReadOneSector(uint64_t sector, uint8_t* out) {
  const uint64_t offset = sector * kImageSectorBytes;
  if (!direct_.tried) {
    direct_.tried = true;
    // The same open file, not whatever the path names by now.
    const std::string self = "/proc/self/fd/" + std::to_string(fd_);
    direct_.fd = ::open(self.c_str(), O_RDONLY | O_DIRECT | O_CLOEXEC);
    uint8_t* raw = nullptr;
    if (direct_.fd >= 0) {
      direct_.raw = std::make_unique<uint8_t[]>(kMaxDirectBlock + kDirectAlignment);
      raw = direct_.raw.get();
      const auto address = reinterpret_cast<uintptr_t>(raw);
      direct_.buffer = raw + (kDirectAlignment - address % kDirectAlignment) % kDirectAlignment;
    }
    // A block device says what it transfers at least; elsewhere the
    // smallest block is found by trying (EINVAL means too small).
    struct stat st {};
    int logical = 0;
    if (direct_.fd >= 0 && ::fstat(direct_.fd, &st) == 0 && S_ISBLK(st.st_mode) &&
        ::ioctl(direct_.fd, BLKSSZGET, &logical) == 0 && logical > 0 &&
        static_cast<uint32_t>(logical) <= kMaxDirectBlock) {
      direct_.block = static_cast<uint32_t>(logical);
    }
  }
  while (direct_.fd >= 0) {
    const uint64_t blockStart = offset / direct_.block * direct_.block;
    const uint64_t into = offset - blockStart;
    ++fileReads_;
    const ssize_t n =
        ::pread(direct_.fd, direct_.buffer, direct_.block, static_cast<off_t>(blockStart));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EINVAL) {
      if (direct_.block < kMaxDirectBlock) {
        direct_.block *= 2;
        continue;
      }
      // Direct reads are refused after all: the page cache it is.
      ::close(direct_.fd);
      direct_.fd = -1;
      break;
    }
    if (n < 0 || static_cast<uint64_t>(n) < into + kImageSectorBytes) return false;
    std::memcpy(out, direct_.buffer + into, kImageSectorBytes);
    return true;
  }
  return ReadFully(fd_, out, kImageSectorBytes, offset, fileReads_) == kImageSectorBytes;
}

bool DiskImage::Fill(uint64_t sector, uint32_t wanted) {
  if (!window_) window_ = MakeAlignedBuffer(size_t{kMaxWindowSectors} * kImageSectorBytes);
  const uint64_t oldStart = windowStart_;
  const uint64_t oldEnd = windowStart_ + windowSectors_;
  const uint32_t grown = std::min(kMaxWindowSectors, nextWindowSectors_ * 2);

  // A reader going on in sequence gets a larger window each time, up to the
  // maximum; one that jumps starts small again, so that scattered single
  // sectors do not each cost a megabyte.
  // Windows of a run start on a page of the file where they can: the
  // kernel's copy from a page into the window costs markedly more when the
  // two are placed differently within their pages. (Going forwards that
  // reads the last few sectors of the old window again.)
  constexpr uint64_t kPageSectors = 4096 / kImageSectorBytes;
  uint64_t start = sector;
  uint32_t size = kMinWindowSectors;
  uint64_t end = start + size;
  if (windowSectors_ != 0 && sector == oldEnd) {
    size = grown;
    start = sector / kPageSectors * kPageSectors;
    end = start + size;
  } else if (windowSectors_ != 0 && sector + wanted == oldStart && wanted <= grown) {
    size = grown;
    start = oldStart > size ? oldStart - size : 0;
    const uint64_t aligned = (start + kPageSectors - 1) / kPageSectors * kPageSectors;
    if (aligned <= sector) start = aligned;
    end = oldStart;
    AdviseBelow(start);
  }
  end = std::min<uint64_t>(end, sectorCount_);
  // A page that failed once is not asked for again through the page cache:
  // on a failing disk each attempt costs the drive's retries, and it fails
  // the same. The window ends before the next one and starts after the last.
  if (!failedPages_.empty()) {
    const uint64_t page = FailedPageSectors();
    const auto above = failedPages_.upper_bound(sector / page);
    if (above != failedPages_.end()) end = std::min(end, *above * page);
    if (above != failedPages_.begin()) start = std::max(start, (*std::prev(above) + 1) * page);
  }
  const uint64_t length = end - start;

  WindowChanging();
  const size_t got = ReadFully(fd_, window_.get(), length * kImageSectorBytes,
                               start * kImageSectorBytes, fileReads_);
  windowStart_ = start;
  windowSectors_ = static_cast<uint32_t>(got / kImageSectorBytes);
  nextWindowSectors_ = size;
  // What arrived stays usable; the page where the read broke off is
  // remembered, and read sector by sector from now on.
  if (windowSectors_ < length) failedPages_.insert((start + windowSectors_) / FailedPageSectors());
  return InWindow(sector);
}

void DiskImage::AdviseBelow(uint64_t start) {
  // Not on a failing disk: each failed page would cost its retries twice.
  if (!failedPages_.empty() || start == 0) return;
  // Once per half of the stretch, so that the advice stays a stretch ahead;
  // a reader that went elsewhere starts a stretch of its own.
  const bool elsewhere =
      advisedFrom_ == UINT64_MAX || start < advisedFrom_ || start - advisedFrom_ > kAdviseSectors;
  if (!elsewhere && start - advisedFrom_ >= kAdviseSectors / 2) return;
  const uint64_t from = start > kAdviseSectors ? start - kAdviseSectors : 0;
  const uint64_t to = elsewhere ? start : advisedFrom_;
  if (from < to) {
    ::posix_fadvise(fd_, static_cast<off_t>(from * kImageSectorBytes),
                    static_cast<off_t>((to - from) * kImageSectorBytes), POSIX_FADV_WILLNEED);
  }
  advisedFrom_ = from;
}

DiskImage::Result DiskImage::ReadAround(uint64_t sector, uint32_t count, uint8_t* out) {
  if (!Open()) return {Status::kCannotOpen, 0};
  uint32_t done = 0;
  while (done < count) {
    const uint64_t at = sector + done;
    if (at >= sectorCount_) return {Status::kPastEnd, done};
    uint8_t* to = out + size_t{done} * kImageSectorBytes;
    if (!InWindow(at)) {
      // In a page that failed to read: this sector alone, past the page
      // cache, so that its good neighbours still come through.
      if (InFailedPage(at)) {
        if (!ReadOneSector(at, to)) return {Status::kIoError, done};
        ++done;
        continue;
      }
      // A window that breaks off before `at` leaves a failed page behind,
      // so the next round reads around it or sector by sector.
      if (!Fill(at, count - done)) continue;
    }
    const uint64_t into = at - windowStart_;
    const uint32_t n =
        static_cast<uint32_t>(std::min<uint64_t>(count - done, windowSectors_ - into));
    std::memcpy(to, window_.get() + into * kImageSectorBytes, size_t{n} * kImageSectorBytes);
    done += n;
  }
  return {Status::kOk, done};
}

DiskImage::Result DiskImage::Write(uint64_t sector, uint32_t count, const uint8_t* data) {
  if (!Open()) return {Status::kCannotOpen, 0};
  if (count == 0) return {Status::kOk, 0};
  if (!writable_) return {Status::kReadOnly, 0};
  if (sector >= sectorCount_) return {Status::kPastEnd, 0};
  const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(count, sectorCount_ - sector));
  const size_t bytes = size_t{n} * kImageSectorBytes;
  const size_t put = WriteFully(fd_, data, bytes, sector * kImageSectorBytes);
  if (put != bytes) {
    // A sector written in part holds who knows what now: forget the window.
    WindowChanging();
    windowSectors_ = 0;
    return {Status::kIoError, static_cast<uint32_t>(put / kImageSectorBytes)};
  }
  // Keep the window equal to the file where the two overlap.
  const uint64_t from = std::max(sector, windowStart_);
  const uint64_t to = std::min(sector + n, windowStart_ + windowSectors_);
  if (from < to) {
    WindowChanging();
    std::memcpy(window_.get() + (from - windowStart_) * kImageSectorBytes,
                data + (from - sector) * kImageSectorBytes, (to - from) * kImageSectorBytes);
  }
  return {n < count ? Status::kPastEnd : Status::kOk, n};
}

const uint8_t* DiskImage::Lend(uint64_t sector, uint32_t count) {
  if (!Open() || count == 0) return nullptr;
  if (WindowHolds(sector, count)) return WindowAt(sector);
  // The fill Read would make first, and only that one. A run that starts
  // in the window and goes on past its end is left to Read, which takes the
  // part it has and fills on from the window's end, as a sequence wants.
  if (InWindow(sector) || sector >= sectorCount_ || InFailedPage(sector)) return nullptr;
  if (!Fill(sector, count) || !WindowHolds(sector, count)) return nullptr;
  return WindowAt(sector);
}

void DiskImage::RemoveBorrower(WindowBorrower* borrower) {
  borrowers_.erase(std::remove(borrowers_.begin(), borrowers_.end(), borrower), borrowers_.end());
}

}  // namespace host::pc

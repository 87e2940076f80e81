#include "platform/host/pc/image_file.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>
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

ImageFile::ImageFile(std::string path, Access access) : path_(std::move(path)), access_(access) {}

ImageFile::~ImageFile() {
  if (fd_ >= 0) ::close(fd_);
  if (lockFd_ >= 0) ::close(lockFd_);
}

void ImageFile::Tell(Notice notice, const std::string& text) {
  if (notices_) notices_(notice, text);
}

bool ImageFile::Lock(int fd, bool exclusive) {
  return TakeLock(fd, exclusive, path_, [this] {
    Tell(Notice::kWaiting, path_ + " is in use by another run; waiting for it to finish");
  });
}

int ImageFile::OpenForWriting(bool& refused) {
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

bool ImageFile::TryOpen() {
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

ImageFile::DirectFd::~DirectFd() {
  if (fd >= 0) ::close(fd);
}

uint64_t ImageFile::FailedPageSectors() {
  static const uint64_t sectors = [] {
    const long page = ::sysconf(_SC_PAGESIZE);
    return std::max<uint64_t>(1, page > 0 ? static_cast<uint64_t>(page) / kImageSectorBytes : 8);
  }();
  return sectors;
}

bool ImageFile::InFailedPage(uint64_t sector) const {
  return failedPages_.count(sector / FailedPageSectors()) != 0;
}

bool ImageFile::ReadOneSector(uint64_t sector, uint8_t* out) {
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

uint32_t ImageFile::Read(uint64_t sector, uint32_t count, uint8_t* out) {
  const size_t got = ReadFully(fd_, out, size_t{count} * kImageSectorBytes,
                               sector * kImageSectorBytes, fileReads_);
  const auto sectors = static_cast<uint32_t>(got / kImageSectorBytes);
  // What arrived stays usable; the page where the read broke off is
  // remembered, and read sector by sector from now on.
  if (sectors < count) failedPages_.insert((sector + sectors) / FailedPageSectors());
  return sectors;
}

uint32_t ImageFile::Write(uint64_t sector, uint32_t count, const uint8_t* data) {
  const size_t put =
      WriteFully(fd_, data, size_t{count} * kImageSectorBytes, sector * kImageSectorBytes);
  return static_cast<uint32_t>(put / kImageSectorBytes);
}

void ImageFile::AvoidFailedPages(uint64_t sector, uint64_t& start, uint64_t& end) const {
  if (failedPages_.empty()) return;
  const uint64_t page = FailedPageSectors();
  const auto above = failedPages_.upper_bound(sector / page);
  if (above != failedPages_.end()) end = std::min(end, *above * page);
  if (above != failedPages_.begin()) start = std::max(start, (*std::prev(above) + 1) * page);
}

void ImageFile::WillNeed(uint64_t from, uint64_t to) {
  ::posix_fadvise(fd_, static_cast<off_t>(from * kImageSectorBytes),
                  static_cast<off_t>((to - from) * kImageSectorBytes), POSIX_FADV_WILLNEED);
}

}  // namespace host::pc

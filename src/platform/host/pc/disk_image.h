// A disk behind the emulated PC: an image file or a block device, read and
// written in whole 512-byte sectors at a sector number.
//
// The file is opened on first use and never loaded whole. Reads go through
// one window of the file that grows while the reader moves forward (or
// backward) in sequence, so that a disk read a few sectors per request costs
// one system call per window, not per request. Writes go to the file at once
// and into the window, so a following read sees them; an image open for
// writing is opened with O_DSYNC, so a write has reached the file or device
// (through its cache) when it reports success.
//
// Opening takes a flock(2) lock on the image for as long as it stays open:
// exclusive when it is open for writing, shared when it is only read. So a
// run that checks a sector and then writes it has the image to itself from
// its first read to its end; another run waits for it. flock, not fcntl
// record locks: it is tied to the open file description, so no other open
// and close of the same file in this process (a machine file check, a
// refused output file) drops it; it works on block devices and read-only
// descriptors; and it is the lock udev and util-linux's --lock honour on a
// disk device. A block device open for writing is also claimed with O_EXCL:
// the kernel refuses that while a file system on it is mounted or another
// program holds it exclusively.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/host/aligned_buffer.h"

namespace host::pc {

inline constexpr uint32_t kImageSectorBytes = 512;

// One that reads straight from an image's window (DiskImage::Lend). The
// image tells it before anything changes the window's bytes or moves it,
// and it takes a copy of what it still needs then.
class WindowBorrower {
 public:
  // The window is still as it was during this call, and no longer after it.
  virtual void WindowChanging() = 0;

 protected:
  ~WindowBorrower() = default;
};

class DiskImage {
 public:
  enum class Access : uint8_t {
    kReadWrite,  // read-write when the file allows it, else read-only
    kReadOnly,   // never opened for writing
  };

  enum class Status : uint8_t {
    kOk,
    kPastEnd,     // the request reaches beyond the last whole sector
    kIoError,     // the file or device failed the transfer
    kReadOnly,    // a write to an image that is open read-only
    kCannotOpen,  // missing, no permission, not a file or block device
  };

  struct Result {
    Status status;
    uint32_t sectors;  // sectors transferred from the start of the request
  };

  // What Open has to tell the user. kWaiting comes before a wait for
  // another run that holds the image; the others mean that the image is not
  // opened at all, since the run cannot keep it safe.
  enum class Notice : uint8_t {
    kWaiting,  // another run holds a lock that this one has to wait for
    kInUse,    // a block device that the kernel holds (mounted, claimed)
    kNoLock,   // the lock for writing could not be taken
  };
  // Receives each notice with its text (the path and what happened).
  using NoticeSink = std::function<void(Notice, const std::string& text)>;

  explicit DiskImage(std::string path, Access access = Access::kReadWrite);
  ~DiskImage();
  DiskImage(const DiskImage&) = delete;
  DiskImage& operator=(const DiskImage&) = delete;

  void SetNotices(NoticeSink sink) { notices_ = std::move(sink); }

  // Opens and locks the image if that has not been tried yet; may wait for
  // another run. False when it cannot be opened (the first failure is kept;
  // there is no retry).
  bool Open() {
    return state_ == OpenState::kOpen || (state_ == OpenState::kNotTried && TryOpen());
  }
  // Whole sectors in the image (a partial last sector does not count); 0
  // when it cannot be opened.
  uint64_t SectorCount();
  bool Writable();

  // `count` sectors from `sector` into `out` (count * 512 bytes). Stops at
  // the end of the image or at the first failing sector.
  Result Read(uint64_t sector, uint32_t count, uint8_t* out) {
    // The common case, inline: all of it in the window (which only an open
    // image has), one copy.
    if (WindowHolds(sector, count)) {
      std::memcpy(out, WindowAt(sector), size_t{count} * kImageSectorBytes);
      return {Status::kOk, count};
    }
    return ReadAround(sector, count, out);
  }
  // `count` sectors from `data` at `sector`. Never grows the image: the
  // sectors before the end are written and the rest reported past the end.
  // kOk only once the sectors are stored (written through to the device).
  Result Write(uint64_t sector, uint32_t count, const uint8_t* data);

  // The `count` sectors from `sector` where they lie in the window, when
  // they lie there whole or one window fill (the one Read would make)
  // brings them there; nullptr when not (the end of the image, a page that
  // failed, a run the window does not hold whole): Read them instead, which
  // goes on from where this left off. The bytes are only to be read, and
  // only until the next WindowChanging call to the registered borrowers.
  const uint8_t* Lend(uint64_t sector, uint32_t count);
  // Borrowers are told of every window change while they are registered;
  // each is registered once and removed before it goes away.
  void AddBorrower(WindowBorrower* borrower) { borrowers_.push_back(borrower); }
  void RemoveBorrower(WindowBorrower* borrower);

  // System reads done so far, to show that sequential requests share them.
  uint64_t fileReads() const { return fileReads_; }

  // Bounds of the read window, in sectors. 256 KiB: against 128 KiB the
  // kernel's share of a long dump fell (fewer, larger reads), and against
  // 512 KiB and 1 MiB nothing more was gained.
  static constexpr uint32_t kMinWindowSectors = 64 * 1024 / kImageSectorBytes;
  static constexpr uint32_t kMaxWindowSectors = 256 * 1024 / kImageSectorBytes;

 private:
  enum class OpenState : uint8_t { kNotTried, kOpen, kFailed };

  bool TryOpen();
  // A reader going backwards finds no read-ahead in the kernel, which reads
  // ahead forwards only: the stretch below the window is asked for ahead of
  // time, a large piece at once, so that a cold disk is read in large runs.
  void AdviseBelow(uint64_t start);

  // Read, where the window does not hold it all: out of line, so that the
  // common case stays small.
  [[gnu::noinline]] Result ReadAround(uint64_t sector, uint32_t count, uint8_t* out);
  bool InWindow(uint64_t sector) const {
    return sector >= windowStart_ && sector - windowStart_ < windowSectors_;
  }
  // All of `count` sectors from `sector` in the window.
  bool WindowHolds(uint64_t sector, uint32_t count) const {
    return InWindow(sector) && count <= windowSectors_ - (sector - windowStart_);
  }
  const uint8_t* WindowAt(uint64_t sector) const {
    return window_.get() + (sector - windowStart_) * kImageSectorBytes;
  }
  // Before the window's bytes change or it moves: what was lent out is
  // copied by its borrowers.
  void WindowChanging() {
    for (WindowBorrower* borrower : borrowers_) borrower->WindowChanging();
  }
  // Loads a window that holds `sector`, for a request of `wanted` sectors
  // from there, around the pages that failed before. False when the read
  // broke off before `sector`; the page where it did is then a failed page.
  bool Fill(uint64_t sector, uint32_t wanted);
  // A failing device fails a buffered read in whole pages of the page
  // cache. Sectors in such a page are read one by one with O_DIRECT, at the
  // device's logical block size, so that only the failing blocks are lost
  // (with a plain read, the whole page, where direct reads are refused).
  bool ReadOneSector(uint64_t sector, uint8_t* out);
  bool InFailedPage(uint64_t sector);
  static uint64_t FailedPageSectors();
  // flock(2) on `fd`, waiting (after a kWaiting notice) when another run
  // holds the image. False, with errno, when the lock cannot be had.
  bool Lock(int fd, bool exclusive);
  // Opens the image for writing, locked; -1 when it cannot be written.
  // Sets `refused` when it must not be used at all.
  int OpenForWriting(bool& refused);
  void Tell(Notice notice, const std::string& text);

  std::string path_;
  Access access_;
  NoticeSink notices_;
  OpenState state_ = OpenState::kNotTried;
  int fd_ = -1;
  int lockFd_ = -1;  // a block device: the descriptor that holds the lock
  bool writable_ = false;
  uint64_t sectorCount_ = 0;

  AlignedBuffer window_;  // kMaxWindowSectors, made on first read
  uint64_t windowStart_ = 0;
  uint32_t windowSectors_ = 0;  // valid sectors in the window; 0: empty
  uint32_t nextWindowSectors_ = kMinWindowSectors;
  uint64_t fileReads_ = 0;
  std::vector<WindowBorrower*> borrowers_;
  // Sectors from here up have been asked for ahead of a backward reader.
  uint64_t advisedFrom_ = UINT64_MAX;
  static constexpr uint64_t kAdviseSectors = 2 * 1024 * 1024 / kImageSectorBytes;

  // Page numbers (in FailedPageSectors units) where a buffered read failed.
  std::set<uint64_t> failedPages_;
  static constexpr uint32_t kMaxDirectBlock = 64 * 1024;
  static constexpr uint32_t kDirectAlignment = 4096;
  struct DirectFd {
    ~DirectFd();
    bool tried = false;
    int fd = -1;  // the image opened again with O_DIRECT, on first need
    uint32_t block = kImageSectorBytes;
    std::unique_ptr<uint8_t[]> raw;
    uint8_t* buffer = nullptr;  // in raw, aligned for O_DIRECT
  };
  DirectFd direct_;
};

// Gives the image behind `path`: the machine's one DiskImage for that file
// or device (ImagePool in machine.h), so that every disk and drive on a file
// sees the others' writes and no run locks an image against itself.
using ImageSource = std::function<std::shared_ptr<DiskImage>(const std::string& path)>;

}  // namespace host::pc

// The file or block device behind a disk of the emulated PC, with no cache
// of its own: opened and locked on first use, read and written in whole
// 512-byte sectors at a sector number, and on a failing device read sector
// by sector past the page cache. DiskImage (disk_image.h) reads it through
// its window.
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
// program holds it exclusively. An image open for writing is opened with
// O_DSYNC, so a write has reached the file or device (through its cache)
// when it reports success.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>

namespace host::pc {

inline constexpr uint32_t kImageSectorBytes = 512;

class ImageFile {
 public:
  enum class Access : uint8_t {
    kReadWrite,  // read-write when the file allows it, else read-only
    kReadOnly,   // never opened for writing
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

  ImageFile(std::string path, Access access);
  ~ImageFile();
  ImageFile(const ImageFile&) = delete;
  ImageFile& operator=(const ImageFile&) = delete;

  void SetNotices(NoticeSink sink) { notices_ = std::move(sink); }

  // Opens and locks the image if that has not been tried yet; may wait for
  // another run. False when it cannot be opened (the first failure is kept;
  // there is no retry).
  bool Open() {
    return state_ == OpenState::kOpen || (state_ == OpenState::kNotTried && TryOpen());
  }
  // Whole sectors in the image (a partial last sector does not count); 0
  // when it cannot be opened.
  uint64_t SectorCount() { return Open() ? sectorCount_ : 0; }
  bool Writable() { return Open() && writable_; }

  // The rest need the image open. Read and Write return the whole sectors
  // that were moved, fewer than `count` when the file or device failed.
  //
  // Through the page cache, which fails in whole pages: the sectors before
  // the first failing page arrive, and that page is a failed page from then
  // on.
  uint32_t Read(uint64_t sector, uint32_t count, uint8_t* out);
  uint32_t Write(uint64_t sector, uint32_t count, const uint8_t* data);
  // A sector of a failed page alone, past the page cache: with O_DIRECT at
  // the device's logical block size, so that only the failing blocks are
  // lost; through the page cache where direct reads are refused.
  bool ReadOneSector(uint64_t sector, uint8_t* out);
  bool InFailedPage(uint64_t sector) const;
  bool HasFailedPages() const { return !failedPages_.empty(); }
  // Narrows [start, end), which holds `sector`, to what lies between the
  // failed pages below and above `sector`: a page that failed once is not
  // asked for through the page cache again (on a failing disk each attempt
  // costs the drive's retries, and it fails the same).
  void AvoidFailedPages(uint64_t sector, uint64_t& start, uint64_t& end) const;
  // Tells the kernel that sectors [from, to) will be read soon.
  void WillNeed(uint64_t from, uint64_t to);

  // System reads done so far, to show that sequential requests share them.
  uint64_t fileReads() const { return fileReads_; }

 private:
  enum class OpenState : uint8_t { kNotTried, kOpen, kFailed };

  bool TryOpen();
  // flock(2) on `fd`, waiting (after a kWaiting notice) when another run
  // holds the image. False, with errno, when the lock cannot be had.
  bool Lock(int fd, bool exclusive);
  // Opens the image for writing, locked; -1 when it cannot be written.
  // Sets `refused` when it must not be used at all.
  int OpenForWriting(bool& refused);
  void Tell(Notice notice, const std::string& text);
  // Sectors in a page of the page cache: the unit in which a buffered read
  // of a failing device fails.
  static uint64_t FailedPageSectors();

  std::string path_;
  Access access_;
  NoticeSink notices_;
  OpenState state_ = OpenState::kNotTried;
  int fd_ = -1;
  int lockFd_ = -1;  // a block device: the descriptor that holds the lock
  bool writable_ = false;
  uint64_t sectorCount_ = 0;
  uint64_t fileReads_ = 0;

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

}  // namespace host::pc

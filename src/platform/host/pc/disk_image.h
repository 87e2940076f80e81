// A disk behind the emulated PC as its BIOS disks and IDE drives see it:
// an image file or block device (ImageFile, image_file.h), read and written
// in whole 512-byte sectors at a sector number.
//
// The file is never loaded whole. Reads go through one window of the file
// that grows while the reader moves forward (or backward) in sequence, so
// that a disk read a few sectors per request costs one system call per
// window, not per request. Writes go to the file at once and into the
// window, so a following read sees them. A reader may also borrow the
// window's bytes in place of a copy (Lend).
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/host/aligned_buffer.h"
#include "platform/host/pc/image_file.h"

namespace host::pc {

// The sanitizer build (ASan) checks the lending protocol as it runs: a
// borrower that borrows unregistered, or calls back into its image while
// being told of a change, ends the program, and the bytes it was lent are
// poisoned once the window changes, so that a borrower still reading them
// is reported. Other builds carry none of it.
#if defined(__SANITIZE_ADDRESS__)
#define BRIMLET_CHECK_LENDING 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define BRIMLET_CHECK_LENDING 1
#endif
#endif
#ifndef BRIMLET_CHECK_LENDING
#define BRIMLET_CHECK_LENDING 0
#endif

class DiskImage;

// One that reads straight from an image's window (DiskImage::Lend). It is
// registered with the image (AddBorrower) before it can borrow, and the
// image tells it before anything changes the window's bytes or moves it;
// it takes a copy of what it still needs then.
class WindowBorrower {
 public:
  WindowBorrower(const WindowBorrower&) = delete;
  WindowBorrower& operator=(const WindowBorrower&) = delete;

  // The window is still as it was during this call, and no longer after it.
  // The image is in the middle of the change: the borrower must not call it
  // back, for anything at all.
  virtual void WindowChanging() = 0;

 protected:
  WindowBorrower() = default;
  ~WindowBorrower() = default;

 private:
  friend class DiskImage;
  const DiskImage* lender_ = nullptr;  // the image it is registered with
};

class DiskImage {
 public:
  using Access = ImageFile::Access;
  using Notice = ImageFile::Notice;
  using NoticeSink = ImageFile::NoticeSink;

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

  explicit DiskImage(std::string path, Access access = Access::kReadWrite);
  ~DiskImage();
  DiskImage(const DiskImage&) = delete;
  DiskImage& operator=(const DiskImage&) = delete;

  // As ImageFile's: the notices of opening, opening and locking on first
  // use, the whole sectors and whether it is open for writing.
  void SetNotices(NoticeSink sink) { file_.SetNotices(std::move(sink)); }
  bool Open() {
    NotWhileTelling();
    return file_.Open();
  }
  uint64_t SectorCount() {
    NotWhileTelling();
    return file_.SectorCount();
  }
  bool Writable() {
    NotWhileTelling();
    return file_.Writable();
  }

  // `count` sectors from `sector` into `out` (count * 512 bytes). Stops at
  // the end of the image or at the first failing sector.
  Result Read(uint64_t sector, uint32_t count, uint8_t* out) {
    NotWhileTelling();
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

  // To `borrower`, which must be registered with this image (the sanitizer
  // build ends the program when it is not): the `count` sectors from
  // `sector` where they lie in the window, when they lie there whole or one
  // window fill (the one Read would make) brings them there; nullptr when
  // not (the end of the image, a page that failed, a run the window does
  // not hold whole): Read them instead, which goes on from where this left
  // off. The bytes are only to be read, and only until the borrower is
  // next told of a change.
  const uint8_t* Lend(WindowBorrower& borrower, uint64_t sector, uint32_t count);
  // A borrower is told of every window change while it is registered; it
  // is registered with one image at a time, and removed before it goes
  // away. Registering it twice ends the program.
  void AddBorrower(WindowBorrower& borrower);
  void RemoveBorrower(WindowBorrower& borrower);

  // System reads done so far, to show that sequential requests share them.
  uint64_t fileReads() const { return file_.fileReads(); }

  // Bounds of the read window, in sectors.
  static constexpr uint32_t kMinWindowSectors = 64 * 1024 / kImageSectorBytes;
  static constexpr uint32_t kMaxWindowSectors = 256 * 1024 / kImageSectorBytes;

  // This build checks the lending protocol (BRIMLET_CHECK_LENDING).
  static constexpr bool kChecksLending = BRIMLET_CHECK_LENDING;

 private:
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
  // What a change does to the window's bytes.
  enum class Change : uint8_t {
    kRefill,  // all of them are read anew, wherever the window moves
    kUpdate,  // some are rewritten in place, the rest kept
    kForget,  // none is kept: the window is empty after it
  };
  // Every change of the window goes through here, before it is made: the
  // borrowers are told first, while the window still holds what they were
  // lent, and may copy it. Returns where the window's bytes are to be
  // written now (for kForget, nowhere). The sanitizer build moves the
  // window to a second buffer on every change and poisons the old one.
  uint8_t* ChangeWindow(Change change);
  // In the sanitizer build, ends the program when a borrower calls back
  // while it is told of a change.
  void NotWhileTelling() const {
    if constexpr (kChecksLending) {
      if (telling_) Misuse("a borrower called back while told of a change");
    }
  }
  // Says what broke the lending protocol, and ends the program.
  [[noreturn]] static void Misuse(const char* what);
  // Loads a window that holds `sector`, for a request of `wanted` sectors
  // from there, around the pages that failed before. False when the read
  // broke off before `sector`; the page where it did is then a failed page.
  bool Fill(uint64_t sector, uint32_t wanted);

  ImageFile file_;
  AlignedBuffer window_;  // kMaxWindowSectors, made on first read
  uint64_t windowStart_ = 0;
  uint32_t windowSectors_ = 0;  // valid sectors in the window; 0: empty
  uint32_t nextWindowSectors_ = kMinWindowSectors;
  std::vector<WindowBorrower*> borrowers_;
  bool telling_ = false;  // the borrowers are being told of a change
  // The sanitizer build's second buffer: the window before the last change,
  // poisoned.
  AlignedBuffer spare_;
  // Sectors from here up have been asked for ahead of a backward reader.
  uint64_t advisedFrom_ = UINT64_MAX;
  static constexpr uint64_t kAdviseSectors = 2 * 1024 * 1024 / kImageSectorBytes;
};

// Gives the image behind `path`: the machine's one DiskImage for that file
// or device (ImagePool in machine.h), so that every disk and drive on a file
// sees the others' writes and no run locks an image against itself.
using ImageSource = std::function<std::shared_ptr<DiskImage>(const std::string& path)>;

}  // namespace host::pc

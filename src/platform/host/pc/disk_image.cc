#include "platform/host/pc/disk_image.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#if BRIMLET_CHECK_LENDING
#include <sanitizer/asan_interface.h>
#endif

namespace host::pc {

DiskImage::DiskImage(std::string path, Access access) : file_(std::move(path), access) {}

DiskImage::~DiskImage() { ChangeWindow(Change::kForget); }

uint8_t* DiskImage::ChangeWindow(Change change) {
  telling_ = true;
  for (WindowBorrower* borrower : borrowers_) borrower->WindowChanging();
  telling_ = false;
  constexpr size_t kWindowBytes = size_t{kMaxWindowSectors} * kImageSectorBytes;
#if BRIMLET_CHECK_LENDING
  // The bytes after the change in a place of their own, the old ones
  // poison: a borrower that reads what it was lent after being told is
  // reported where it does so.
  if (window_) {
    if (change != Change::kForget) {
      if (!spare_) spare_ = MakeAlignedBuffer(kWindowBytes);
      ASAN_UNPOISON_MEMORY_REGION(spare_.get(), kWindowBytes);
      if (change == Change::kUpdate) {
        std::memcpy(spare_.get(), window_.get(), size_t{windowSectors_} * kImageSectorBytes);
      }
      std::swap(window_, spare_);
    }
    ASAN_POISON_MEMORY_REGION(change == Change::kForget ? window_.get() : spare_.get(),
                              kWindowBytes);
  }
#endif
  if (change == Change::kForget) {
    windowSectors_ = 0;
    return nullptr;
  }
  if (!window_) window_ = MakeAlignedBuffer(kWindowBytes);
  return window_.get();
}

void DiskImage::Misuse(const char* what) {
  std::fprintf(stderr, "brimlet: disk image window: %s\n", what);
  std::abort();
}

bool DiskImage::Fill(uint64_t sector, uint32_t wanted) {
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
  end = std::min<uint64_t>(end, file_.SectorCount());
  // The window ends before the next failed page and starts after the last.
  file_.AvoidFailedPages(sector, start, end);
  const auto length = static_cast<uint32_t>(end - start);

  uint8_t* bytes = ChangeWindow(Change::kRefill);
  // What arrives stays usable, up to where a failing read broke off.
  windowSectors_ = file_.Read(start, length, bytes);
  windowStart_ = start;
  nextWindowSectors_ = size;
  return InWindow(sector);
}

void DiskImage::AdviseBelow(uint64_t start) {
  // Not on a failing disk: each failed page would cost its retries twice.
  if (file_.HasFailedPages() || start == 0) return;
  // Once per half of the stretch, so that the advice stays a stretch ahead;
  // a reader that went elsewhere starts a stretch of its own.
  const bool elsewhere =
      advisedFrom_ == UINT64_MAX || start < advisedFrom_ || start - advisedFrom_ > kAdviseSectors;
  if (!elsewhere && start - advisedFrom_ >= kAdviseSectors / 2) return;
  const uint64_t from = start > kAdviseSectors ? start - kAdviseSectors : 0;
  const uint64_t to = elsewhere ? start : advisedFrom_;
  if (from < to) file_.WillNeed(from, to);
  advisedFrom_ = from;
}

DiskImage::Result DiskImage::ReadAround(uint64_t sector, uint32_t count, uint8_t* out) {
  if (!file_.Open()) return {Status::kCannotOpen, 0};
  const uint64_t sectors = file_.SectorCount();
  uint32_t done = 0;
  while (done < count) {
    const uint64_t at = sector + done;
    if (at >= sectors) return {Status::kPastEnd, done};
    uint8_t* to = out + size_t{done} * kImageSectorBytes;
    if (!InWindow(at)) {
      // In a page that failed to read: this sector alone, past the page
      // cache, so that its good neighbours still come through.
      if (file_.InFailedPage(at)) {
        if (!file_.ReadOneSector(at, to)) return {Status::kIoError, done};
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
  NotWhileTelling();
  if (!file_.Open()) return {Status::kCannotOpen, 0};
  if (count == 0) return {Status::kOk, 0};
  if (!file_.Writable()) return {Status::kReadOnly, 0};
  const uint64_t sectors = file_.SectorCount();
  if (sector >= sectors) return {Status::kPastEnd, 0};
  const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(count, sectors - sector));
  const uint32_t put = file_.Write(sector, n, data);
  if (put != n) {
    // A sector written in part holds who knows what now: forget the window.
    ChangeWindow(Change::kForget);
    return {Status::kIoError, put};
  }
  // Keep the window equal to the file where the two overlap.
  const uint64_t from = std::max(sector, windowStart_);
  const uint64_t to = std::min(sector + n, windowStart_ + windowSectors_);
  if (from < to) {
    uint8_t* bytes = ChangeWindow(Change::kUpdate);
    std::memcpy(bytes + (from - windowStart_) * kImageSectorBytes,
                data + (from - sector) * kImageSectorBytes, (to - from) * kImageSectorBytes);
  }
  return {n < count ? Status::kPastEnd : Status::kOk, n};
}

const uint8_t* DiskImage::Lend(WindowBorrower& borrower, uint64_t sector, uint32_t count) {
  NotWhileTelling();
  if constexpr (kChecksLending) {
    if (borrower.lender_ != this) Misuse("lent to a borrower it does not tell of changes");
  }
  if (!file_.Open() || count == 0) return nullptr;
  if (WindowHolds(sector, count)) return WindowAt(sector);
  // The fill Read would make first, and only that one. A run that starts
  // in the window and goes on past its end is left to Read, which takes the
  // part it has and fills on from the window's end, as a sequence wants.
  if (InWindow(sector) || sector >= file_.SectorCount() || file_.InFailedPage(sector)) {
    return nullptr;
  }
  if (!Fill(sector, count) || !WindowHolds(sector, count)) return nullptr;
  return WindowAt(sector);
}

void DiskImage::AddBorrower(WindowBorrower& borrower) {
  NotWhileTelling();
  if (borrower.lender_ != nullptr) Misuse("a borrower registered twice");
  borrower.lender_ = this;
  borrowers_.push_back(&borrower);
}

void DiskImage::RemoveBorrower(WindowBorrower& borrower) {
  NotWhileTelling();
  if (borrower.lender_ != this) return;
  borrower.lender_ = nullptr;
  borrowers_.erase(std::remove(borrowers_.begin(), borrowers_.end(), &borrower), borrowers_.end());
}

}  // namespace host::pc

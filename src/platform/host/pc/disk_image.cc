#include "platform/host/pc/disk_image.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>

namespace host::pc {

DiskImage::DiskImage(std::string path, Access access) : file_(std::move(path), access) {}

DiskImage::~DiskImage() { WindowChanging(); }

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
  end = std::min<uint64_t>(end, file_.SectorCount());
  // The window ends before the next failed page and starts after the last.
  file_.AvoidFailedPages(sector, start, end);
  const auto length = static_cast<uint32_t>(end - start);

  WindowChanging();
  // What arrives stays usable, up to where a failing read broke off.
  windowSectors_ = file_.Read(start, length, window_.get());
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
  if (!file_.Open()) return {Status::kCannotOpen, 0};
  if (count == 0) return {Status::kOk, 0};
  if (!file_.Writable()) return {Status::kReadOnly, 0};
  const uint64_t sectors = file_.SectorCount();
  if (sector >= sectors) return {Status::kPastEnd, 0};
  const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(count, sectors - sector));
  const uint32_t put = file_.Write(sector, n, data);
  if (put != n) {
    // A sector written in part holds who knows what now: forget the window.
    WindowChanging();
    windowSectors_ = 0;
    return {Status::kIoError, put};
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

void DiskImage::RemoveBorrower(WindowBorrower* borrower) {
  borrowers_.erase(std::remove(borrowers_.begin(), borrowers_.end(), borrower), borrowers_.end());
}

}  // namespace host::pc

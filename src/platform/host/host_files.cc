// The seam's files: DOS-style handles on Linux descriptors, with the
// program's sector-sized writes gathered into larger ones.
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "platform/host/aligned_buffer.h"
#include "platform/host/file_gate.h"
#include "platform/host/host.h"
#include "platform/host/host_internal.h"
#include "platform/host/pc/lock_wait.h"
#include "platform/platform.h"

namespace host {
namespace {

// Open files by handle; DOS gives a program about this many too.
constexpr int kMaxFiles = 16;
std::array<int, kMaxFiles> openFiles = [] {
  std::array<int, kMaxFiles> a{};
  a.fill(-1);
  return a;
}();
// A write to the file failed, perhaps only when it was stored.
bool writeFailed[kMaxFiles] = {};
// The gathered bytes of `fd` could not be stored: each file's failure is
// its own, whichever write made the gather store them.
void StoreFailed(int fd) {
  for (int slot = 0; slot < kMaxFiles; ++slot) {
    if (openFiles[static_cast<size_t>(slot)] == fd) writeFailed[slot] = true;
  }
}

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

// Room for a file that grows by long runs of writes is taken on its file
// system ahead of them, in growing stretches (fallocate, the file's size
// left as it is): ext4 stores writes into allocated room faster than into
// new room, for which it reserves blocks page by page (delayed allocation),
// and a long dump's file ends in a few large extents. What was taken beyond
// the end of the file is given back when the file is closed; a file system
// without fallocate, or one that is full, simply gets none.
class RoomAhead {
 public:
  // Room is taken only for writes this large (half a full gather): a short
  // job never pays for taking it and giving it back.
  static constexpr uint64_t kLongRun = 1u << 16;
  // The first stretch, and the most taken at once.
  static constexpr uint64_t kFirstStretch = 2u << 20;
  static constexpr uint64_t kLongestStretch = 64u << 20;

  // Before [lo, hi) of `fd` is written. `downwards`: the run goes down, and
  // the room is taken below lo (never below where the file ended when the
  // run began, so that holes the file had stay holes).
  void Before(int fd, uint64_t lo, uint64_t hi, bool downwards) {
    if (fd != fd_) Start(fd, lo);
    if (!tracked_) return;
    // Every write counts here, the short ones too: what lies below the
    // lowest is given back when the file is left.
    lowest_ = std::min(lowest_, lo);
    if (noMore_ || hi - lo < kLongRun) return;
    // The room asked for counts as taken even when the call fails: a full
    // file system may have given part of it, which goes back all the same.
    if (!downwards && hi > to_) {
      const uint64_t from = std::max(lo, to_);
      uint64_t end = hi + stretch_;
      if (end > limit_) end = limit_;
      if (end <= from) return;
      to_ = end;
      if (!Take(from, end)) return;
    } else if (downwards && lo < from_ && lo > floor_) {
      const uint64_t end = std::min(from_, hi);
      const uint64_t start = lo - std::min(lo - floor_, stretch_);
      from_ = start;
      to_ = std::max(to_, end);
      if (!Take(start, end)) return;
    } else {
      return;
    }
    stretch_ = std::min(stretch_ * 2, kLongestStretch);
  }

  // The file is closed or left: room taken and not written is given back,
  // past its end and below the lowest write of a run that went down (one
  // that was stopped before it reached the bottom).
  void Done(int fd) {
    if (fd != fd_ || fd < 0) return;
    fd_ = -1;
    if (!tracked_ || to_ <= from_) return;
    if (from_ < lowest_) {
      (void)::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(from_),
                        static_cast<off_t>(lowest_ - from_));
    }
    struct stat st {};
    if (::fstat(fd, &st) == 0 && static_cast<uint64_t>(st.st_size) < to_) {
      // Truncating to its own length frees the blocks past the end.
      (void)::ftruncate(fd, st.st_size);
    }
  }

 private:
  void Start(int fd, uint64_t lo) {
    Done(fd_);
    fd_ = fd;
    struct stat st {};
    tracked_ = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    noMore_ = InMemory(fd);
    floor_ = tracked_ ? static_cast<uint64_t>(st.st_size) : 0;
    from_ = to_ = std::max(lo, floor_);
    lowest_ = UINT64_MAX;
    stretch_ = kFirstStretch;
    // Room past the file-size limit would raise SIGXFSZ on some systems.
    struct rlimit r {};
    limit_ = ::getrlimit(RLIMIT_FSIZE, &r) == 0 && r.rlim_cur != RLIM_INFINITY
                 ? static_cast<uint64_t>(r.rlim_cur)
                 : UINT64_MAX;
  }
  // On a file system kept in memory, fallocate allocates the memory pages
  // themselves: the writes gain nothing from it, and the room past the end
  // is allocated only to be freed at close.
  static bool InMemory(int fd) {
    struct statfs fs {};
    return ::fstatfs(fd, &fs) == 0 && fs.f_type == TMPFS_MAGIC;
  }
  bool Take(uint64_t from, uint64_t end) {
    if (::fallocate(fd_, FALLOC_FL_KEEP_SIZE, static_cast<off_t>(from),
                    static_cast<off_t>(end - from)) == 0) {
      return true;
    }
    // EINTR: a signal came; the next stretch tries again.
    if (errno != EINTR) noMore_ = true;
    return false;
  }

  int fd_ = -1;
  bool tracked_ = false;  // a regular file: its writes are followed
  bool noMore_ = false;   // fallocate failed: no more room is asked for
  uint64_t floor_ = 0;    // the file's length when the run began
  uint64_t from_ = 0;     // room taken: [from_, to_)
  uint64_t to_ = 0;
  uint64_t lowest_ = UINT64_MAX;  // the lowest offset written
  uint64_t stretch_ = kFirstStretch;
  uint64_t limit_ = UINT64_MAX;
};

// Writes that follow each other, upwards or downwards, are gathered into one
// bounded buffer per file and stored with one system call: the program
// writes a dump 512 bytes at a time. Anything that reads the file, asks its
// length or closes it stores the gathered bytes first, and so does the end
// of the program.
class WriteGather {
 public:
  // 128 KiB, the writes of a plain copy. Larger writes are no faster, and
  // where free memory has gone back to a virtual machine's host they are
  // far slower: the page cache takes folios as large as an aligned write,
  // and large folios come from large free blocks, the kind the host takes
  // back and must fault in again page by page (bench/README.md).
  static constexpr uint32_t kCapacity = 1u << 17;
  static_assert(kCapacity >= RoomAhead::kLongRun, "a full gather is a long run");
  // A write this large is one system call's worth already: it goes to the
  // file straight from the program's buffer, after what was gathered.
  static constexpr uint32_t kStraightThrough = 1u << 15;
  static constexpr uint64_t kPage = 4096;

  bool Write(int fd, uint64_t offset, const uint8_t* data, uint16_t count) {
    // The run grows by one more piece, up or down: the dump's every sector.
    if (fd == fd_ && lo_ != hi_ && count < kStraightThrough) {
      const uint64_t end = offset + count;
      if (offset == hi_ && end <= limit_) {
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
    return WriteElse(fd, offset, data, count);
  }

  // Stores what was gathered for `fd` (any file when fd is -1); false when
  // that failed (and the file it belonged to is marked failed).
  bool Flush(int fd = -1) {
    if (lo_ == hi_ || (fd >= 0 && fd != fd_)) return true;
    return Store();
  }
  // Forgets the file, once flushed, so that a reused descriptor starts anew.
  void Forget(int fd) {
    room_.Done(fd);
    if (fd == fd_) fd_ = -1;
  }

 private:
  // Every other write: a large one, or one that starts a new run. Out of
  // line, so that the common case above stays small. A failure to store
  // another file's gathered bytes is that file's; this write goes on.
  [[gnu::noinline]] bool WriteElse(int fd, uint64_t offset, const uint8_t* data, uint16_t count) {
    const uint64_t end = offset + count;
    if (count >= kStraightThrough) {
      if (!Flush() && fd_ == fd) return false;
      fd_ = fd;
      room_.Before(fd, offset, end, false);
      const bool ok = WriteAll(fd, data, count, static_cast<off_t>(offset));
      if (!ok) StoreFailed(fd);
      return ok;
    }
    if (!buffer_) buffer_ = MakeAlignedBuffer(kCapacity);
    const bool downwards = fd_ == fd && end == lo_;
    if (!Flush() && fd_ == fd) return false;
    fd_ = fd;
    downwards_ = downwards;
    // Going down, the run grows towards the start of the buffer: it may
    // reach a buffer's length below its end. Its start is then a page of
    // the file (a few bytes less room), so that the kernel's copies out of
    // the buffer meet its pages at the same place in each.
    const uint64_t reach = downwards ? (end > kCapacity ? end - kCapacity : 0) : offset;
    start_ = downwards ? (reach + kPage - 1) / kPage * kPage : offset;
    limit_ = reach + kCapacity;
    lo_ = offset;
    hi_ = end;
    std::memcpy(&buffer_[offset - start_], data, count);
    return true;
  }

  [[gnu::noinline]] bool Store() {
    room_.Before(fd_, lo_, hi_, downwards_);
    const bool ok = WriteAll(fd_, &buffer_[lo_ - start_], hi_ - lo_, static_cast<off_t>(lo_));
    if (!ok) StoreFailed(fd_);
    lo_ = hi_ = 0;
    return ok;
  }

  AlignedBuffer buffer_;
  int fd_ = -1;
  uint64_t start_ = 0;  // file offset of buffer_[0]
  uint64_t limit_ = 0;  // the run may reach up to here
  uint64_t lo_ = 0;     // gathered bytes: [lo_, hi_)
  uint64_t hi_ = 0;
  bool downwards_ = false;  // the run grows towards lower offsets
  RoomAhead room_;
};
WriteGather gather;

}  // namespace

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

void CloseAllFiles() { CloseAll(); }

std::string reservedOutput;
bool reservedOutputRefused = false;

std::string MapNewName(std::string_view map) {
  size_t dot = map.size();
  for (size_t i = map.size(); i > 0; --i) {
    const char c = map[i - 1];
    if (c == '/' || c == '\\' || c == ':') break;
    if (c == '.') {
      dot = i - 1;
      break;
    }
  }
  std::string ext(map.substr(dot));
  for (char& c : ext) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return std::string(map.substr(0, dot)) + (ext == ".NEW" ? ".$$$" : ".NEW");
}

bool IsMapPath(std::string_view path) {
  const char* map = std::getenv("BRIMLET_MAPFILE");
  if (map == nullptr || *map == '\0') return false;
  return path == map || path == MapNewName(map);
}

std::string openFailedPath;
std::string openFailedReason;

namespace {

// The map's files by handle, and whether their failure was said.
bool isMap[kMaxFiles] = {};
bool mapProblemSaid = false;

void NoteOpenFailed(const std::string& path, int error) {
  struct stat link {};
  openFailedPath = path;
  if (error == ENOENT) {
    openFailedReason = "its folder does not exist; make it first (mkdir -p)";
  } else if (error == EEXIST && ::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
    openFailedReason = "a symbolic link to nothing, which the dump does not follow";
  } else if (error == 0 || error == EISDIR) {
    openFailedReason = "not a regular file";
  } else {
    openFailedReason = std::strerror(error);
  }
}

// A step of writing the map failed: the true reason, once for the map.
void MapFailed(int error) {
  if (mapProblemSaid) return;
  mapProblemSaid = true;
  const char* map = std::getenv("BRIMLET_MAPFILE");
  const bool old = map != nullptr && ::access(map, F_OK) == 0;
  ClearProgress();
  std::fprintf(stderr, "brimlet: %s: the mapfile could not be written (%s)%s\n", map,
               std::strerror(error), old ? "; the old one is kept" : "");
}

// The folder of `path`, synced so that a rename in it is kept.
bool SyncFolderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

}  // namespace host

namespace platform {

bool ReserveOutput(std::string_view name) {
  host::reservedOutput = std::string(name);
  host::reservedOutputRefused = false;
  // The machine's own files take their roles first, as it is loaded; the
  // load gives the output its role before it opens the trace.
  if (host::pendingMachineLoad != nullptr) {
    host::NeedMachine();
    return !host::reservedOutputRefused;
  }
  return host::gate::Claim(host::reservedOutput, host::gate::Role::kOutput, "the dump's output");
}

bool FileExists(std::string_view name) {
  struct stat st {};
  return ::stat(std::string(name).c_str(), &st) == 0;
}

FileHandle FileOpen(std::string_view name, FileMode mode) {
  int slot = 0;
  while (slot < host::kMaxFiles && host::openFiles[static_cast<size_t>(slot)] >= 0) ++slot;
  if (slot == host::kMaxFiles) return kNoFile;
  // O_NONBLOCK: opening a FIFO must not wait for a writer; it is refused
  // below like anything else that is not a plain file.
  int flags = O_CLOEXEC | O_NONBLOCK;
  switch (mode) {
    case FileMode::kRead:
      flags |= O_RDONLY;
      break;
    case FileMode::kReadWrite:
      flags |= O_RDWR;
      break;
    case FileMode::kCreate:
      flags |= O_RDWR | O_CREAT | O_EXCL;
      break;
  }
  const std::string path(name);
  const bool writing = mode != FileMode::kRead;
  const bool map = writing && host::IsMapPath(path);
  // Nothing is made or opened for writing that holds another role in the
  // run: a disk's image, the mapfile, the trace.
  if (writing && !(map ? host::gate::Claim(path, host::gate::Role::kMapfile, "the mapfile")
                       : host::gate::Claim(path, host::gate::Role::kOutput, "the dump's output"))) {
    return kNoFile;
  }
  if (map) host::mapProblemSaid = false;
  const int fd = ::open(path.c_str(), flags, 0666);
  if (fd < 0) {
    if (map) host::MapFailed(errno);
    if (writing && !map) host::NoteOpenFailed(path, errno);
    return kNoFile;
  }
  if (mode == FileMode::kCreate) host::gate::Created(path, fd);
  // A folder opens for reading on Linux, and so do FIFOs and devices; to
  // the program none of them is a file.
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    if (writing && !map) host::NoteOpenFailed(path, 0);
    return kNoFile;
  }
  // A file written is the run's own until it ends: a second run appending
  // to it waits, and appends after this one, rather than both writing from
  // the same old length. A file system without locks only costs that.
  if (writing) {
    (void)host::pc::TakeLock(fd, true, path, [&path] {
      std::fprintf(stderr, "brimlet: %s is in use by another run; waiting for it to finish\n",
                   path.c_str());
    });
  }
  host::openFiles[static_cast<size_t>(slot)] = fd;
  host::writeFailed[slot] = false;
  host::isMap[slot] = map;
  if (writing && !map) host::WritingTo(name);
  return static_cast<FileHandle>(slot);
}

bool FileLength(FileHandle file, FileOffset& length) {
  const int fd = host::Descriptor(file);
  struct stat st {};
  if (fd < 0 || !host::gather.Flush(fd) || ::fstat(fd, &st) != 0 || st.st_size < 0) return false;
  length = static_cast<FileOffset>(st.st_size);
  return true;
}

bool FileRead(FileHandle file, FileOffset offset, void* buffer, uint16_t count, uint16_t& done) {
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

bool FileWrite(FileHandle file, FileOffset offset, const void* buffer, uint16_t count) {
  const int fd = host::Descriptor(file);
  if (fd < 0) return false;
  // A file limit or a full disk shows when the bytes are stored, perhaps
  // only at the next flush; the file remembers it for FileClose.
  if (!host::gather.Write(fd, offset, static_cast<const uint8_t*>(buffer), count)) {
    host::writeFailed[file] = true;
    if (host::isMap[file]) host::MapFailed(errno);
    return false;
  }
  // In a dump the stop comes at its next ShowProgress, once the sector is
  // counted; elsewhere here, with the bytes handed over kept.
  if (host::pendingSignal != 0 && !host::InDumpRun() && !host::programStops) host::EndOnSignal();
  return !host::writeFailed[file];
}

bool FileClose(FileHandle file) {
  const int fd = host::Descriptor(file);
  if (fd < 0) return false;
  const bool stored = host::gather.Flush(fd) && !host::writeFailed[file];
  if (!stored && host::isMap[file]) host::MapFailed(errno);
  host::gather.Forget(fd);
  host::openFiles[static_cast<size_t>(file)] = -1;
  host::writeFailed[file] = false;
  return ::close(fd) == 0 && stored;
}

bool FileCommit(FileHandle file) {
  const int fd = host::Descriptor(file);
  if (fd < 0) return false;
  const bool ok = host::gather.Flush(fd) && !host::writeFailed[file] && ::fdatasync(fd) == 0;
  if (!ok) {
    host::writeFailed[file] = true;
    if (host::isMap[file]) host::MapFailed(errno);
  }
  return ok;
}

// The host's files grow with zeros: no need to write them.
bool FileExtend(FileHandle file, FileOffset length, const void*, uint16_t) {
  const int fd = host::Descriptor(file);
  struct stat st {};
  if (fd < 0 || length > kMaxFileOffset || !host::gather.Flush(fd) || ::fstat(fd, &st) != 0) {
    return false;
  }
  if (st.st_size >= static_cast<off_t>(length)) return true;
  if (::ftruncate(fd, static_cast<off_t>(length)) == 0) return true;
  host::writeFailed[file] = true;
  return false;
}

bool FileDelete(std::string_view name) { return ::unlink(std::string(name).c_str()) == 0; }

// rename() replaces in one step; the folder synced keeps the new entry.
bool FileReplace(std::string_view newName, std::string_view name) {
  const std::string to(name);
  if (::rename(std::string(newName).c_str(), to.c_str()) != 0 || !host::SyncFolderOf(to)) {
    host::MapFailed(errno);
    return false;
  }
  return true;
}

}  // namespace platform

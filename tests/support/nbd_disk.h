// An image behind nbdkit's sh plugin, shown as a file by nbdfuse: the
// kernel's page cache and a script of the test's own sit between the
// program and the bytes, so a test decides how each read, write or flush
// ends, as a real failing disk would end it.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

namespace testing_nbd {

// The plugin's methods for a read-only disk whose every read that touches
// one of the sectors `badWords` names fails with EIO, as a drive fails it:
// `badWords` is shell words, sector numbers or a $(cat FILE) of them that a
// test rewrites between runs.
inline std::string FailingReads(const std::string& badWords) {
  return "  get_size) stat -c %s \"$IMG\" ;;\n"
         "  pread)\n"
         "    first=$(($4 / 512)); last=$((($4 + $3 - 1) / 512))\n"
         "    for b in " +
         badWords +
         "; do\n"
         "      if [ $b -ge $first ] && [ $b -le $last ]; then echo EIO >&2; exit 1; fi\n"
         "    done\n"
         "    exec dd if=\"$IMG\" iflag=skip_bytes,count_bytes skip=$4 count=$3 status=none ;;\n"
         "  can_write) exit 3 ;;\n"
         "  *) exit 2 ;;\n";
}

class NbdDisk {
 public:
  // Writes `image` to dir/disk.img and serves it at dir/mnt/disk. `methods`
  // is the plugin's answer to each call: the body of a `case "$1" in ...
  // esac` on the sh plugin's method names, with $IMG naming the image.
  // `readOnly`: nbdfuse shows the file read-only.
  NbdDisk(const std::filesystem::path& dir, std::string_view image, const std::string& methods,
          bool readOnly);
  // Unmounts (a failure to do so fails the test) and ends nbdfuse.
  ~NbdDisk();
  NbdDisk(const NbdDisk&) = delete;
  NbdDisk& operator=(const NbdDisk&) = delete;

  // Empty once the file is there; else what is missing on this machine or
  // why the mount failed, for GTEST_SKIP().
  const std::string& problem() const { return problem_; }
  // The served file, and the image behind it.
  std::filesystem::path file() const { return dir_ / "mnt" / "disk"; }
  std::filesystem::path image() const { return dir_ / "disk.img"; }

 private:
  std::filesystem::path dir_;
  std::string problem_;
  pid_t fuse_ = -1;
  bool mounted_ = false;
};

}  // namespace testing_nbd

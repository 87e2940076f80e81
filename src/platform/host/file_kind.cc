#include "platform/host/file_kind.h"

#include <sys/sysmacros.h>

namespace host {

std::string SpecialFileKind(const struct stat& info) {
  if (S_ISREG(info.st_mode)) return "";
  if (S_ISCHR(info.st_mode) && info.st_rdev == makedev(1, 3)) return "";  // /dev/null
  if (S_ISDIR(info.st_mode)) return "a folder";
  if (S_ISFIFO(info.st_mode)) return "a FIFO";
  if (S_ISSOCK(info.st_mode)) return "a socket";
  if (S_ISBLK(info.st_mode)) return "a block device";
  if (S_ISCHR(info.st_mode)) return "a character device";
  return "no regular file";
}

}  // namespace host

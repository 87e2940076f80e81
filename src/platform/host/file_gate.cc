#include "platform/host/file_gate.h"

#include <limits.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <tuple>
#include <vector>

namespace host::gate {
namespace {

// What one file is known by. A file that does not exist yet is known by
// its folder and name, so that two paths to it meet before either makes it.
struct Key {
  enum Kind : uint8_t { kBlock, kInode, kName, kPath } kind;
  uint64_t a = 0;
  uint64_t b = 0;
  std::string name;
  bool operator==(const Key& o) const {
    return std::tie(kind, a, b, name) == std::tie(o.kind, o.a, o.b, o.name);
  }
};

struct Claimed {
  std::string path;  // empty for a descriptor
  Role role;
  std::string text;
  std::vector<Key> keys;
};
std::vector<Claimed> claims;

Key InodeKey(const struct stat& st) {
  return {Key::kInode, static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino), {}};
}

std::string SysBlock(dev_t device) {
  return "/sys/dev/block/" + std::to_string(major(device)) + ":" + std::to_string(minor(device));
}

// The first line of a small file under /sys; empty when there is none.
std::string FirstLine(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

// What a block device is besides its number: a loop device's backing
// file, and for a partition the whole disk (and that one's backing file).
void AddBlockKeys(dev_t device, std::vector<Key>& keys, int depth = 0) {
  keys.push_back({Key::kBlock, static_cast<uint64_t>(device), 0, {}});
  const std::string sys = SysBlock(device);
  if (const std::string backing = FirstLine(sys + "/loop/backing_file"); !backing.empty()) {
    struct stat st {};
    if (::stat(backing.c_str(), &st) == 0) keys.push_back(InodeKey(st));
  }
  if (depth > 0 || ::access((sys + "/partition").c_str(), F_OK) != 0) return;
  unsigned whole_major = 0, whole_minor = 0;
  const std::string whole = FirstLine(sys + "/../dev");
  if (std::sscanf(whole.c_str(), "%u:%u", &whole_major, &whole_minor) == 2) {
    AddBlockKeys(makedev(whole_major, whole_minor), keys, depth + 1);
  }
}

void AddStatKeys(const struct stat& st, std::vector<Key>& keys) {
  if (S_ISBLK(st.st_mode)) {
    AddBlockKeys(st.st_rdev, keys);
  } else {
    keys.push_back(InodeKey(st));
  }
}

// `path` with the symbolic links of its last part followed, so that a link
// to a file not made yet is known by the name the file will have.
std::string FollowLinks(std::string path) {
  for (int i = 0; i < 40; ++i) {
    char target[PATH_MAX];
    const ssize_t n = ::readlink(path.c_str(), target, sizeof target - 1);
    if (n <= 0) break;
    std::string next(target, static_cast<size_t>(n));
    if (next[0] != '/') {
      const size_t slash = path.rfind('/');
      if (slash != std::string::npos) next = path.substr(0, slash + 1) + next;
    }
    path = next;
  }
  return path;
}

std::vector<Key> KeysOf(const std::string& given) {
  std::vector<Key> keys;
  const std::string path = FollowLinks(given);
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) AddStatKeys(st, keys);
  const size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  struct stat dir {};
  if (!name.empty() && ::stat(folder.c_str(), &dir) == 0) {
    keys.push_back(
        {Key::kName, static_cast<uint64_t>(dir.st_dev), static_cast<uint64_t>(dir.st_ino), name});
  } else {
    keys.push_back({Key::kPath, 0, 0, given});
  }
  return keys;
}

// One role is never a second one: several disks may share an image, the
// two console streams a file, and the output is claimed again as it opens.
bool MayShare(Role a, Role b) { return a == b; }

bool Admit(Claimed claim, const std::string& shown) {
  for (const Claimed& held : claims) {
    if (MayShare(held.role, claim.role)) continue;
    for (const Key& k : claim.keys) {
      for (const Key& h : held.keys) {
        if (!(k == h)) continue;
        std::fprintf(stderr, "brimlet: %s is %s and %s; it is not written\n", shown.c_str(),
                     held.text.c_str(), claim.text.c_str());
        return false;
      }
    }
  }
  claims.push_back(std::move(claim));
  return true;
}

}  // namespace

bool Claim(const std::string& path, Role role, std::string_view roleText) {
  return Admit({path, role, std::string(roleText), KeysOf(path)}, path);
}

bool ClaimOpen(int fd, Role role, std::string_view roleText) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !(S_ISREG(st.st_mode) || S_ISBLK(st.st_mode))) return true;
  std::vector<Key> keys;
  AddStatKeys(st, keys);
  return Admit({{}, role, std::string(roleText), std::move(keys)}, std::string(roleText));
}

void Created(const std::string& path, int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return;
  for (auto it = claims.rbegin(); it != claims.rend(); ++it) {
    if (it->path == path) {
      it->keys.push_back(InodeKey(st));
      return;
    }
  }
}

void Reset() { claims.clear(); }

}  // namespace host::gate

// The gate every file the host writes is opened through: the dump's output,
// the mapfile, the trace and the disk images. It knows every file the run
// holds, by device and inode (and, for a file not made yet, by its folder
// and name), and refuses to give a file a second role before anything is
// created, truncated or written: a map written over the dump's output, or
// a trace appended to a disk image, destroys data the user meant to keep.
//
// A block device is known by its device number; a loop device also by its
// backing file, and a partition node also as the whole disk it is part of.
// A file on a file system of a disk is not part of that disk: a dump may be
// written into a file system on the disk it reads.
#pragma once

#include <string>
#include <string_view>

namespace host::gate {

enum class Role : uint8_t {
  kImage,        // a disk image; images may share a file with each other
  kMachineFile,  // read, never written, but must not be written over
  kConsole,      // standard output or standard error, when a file
  kTrace,
  kMapfile,
  kOutput,  // the dump's output
};

// Claims `path` for `role`, named `roleText` in messages ("the image of
// disk 1", "the mapfile"). False, with the line `brimlet: PATH is HELD and
// ROLE; it is not written` on standard error, when the file already has
// another role in this run.
bool Claim(const std::string& path, Role role, std::string_view roleText);
// The same for an open descriptor, which has no name (standard output).
bool ClaimOpen(int fd, Role role, std::string_view roleText);
// After a claimed path was created: the new file's inode joins what the
// gate knows of it.
void Created(const std::string& path, int fd);

// Forgets every claim: a new run in the same process (the tests).
void Reset();

}  // namespace host::gate

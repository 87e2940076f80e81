// What kind of file a path names, in words, for the files the host only
// reads or appends to (the machine file, the trace, the mapfile): a FIFO or
// a device could keep the program waiting for ever or be changed by being
// opened, so each is looked at first.
#pragma once

#include <sys/stat.h>

#include <string>

namespace host {

// What `info` describes when it is no file to read or append to ("a
// folder", "a FIFO", "a character device", ...); empty for a regular file
// and for /dev/null, which reads as empty and takes any write.
std::string SpecialFileKind(const struct stat& info);

}  // namespace host

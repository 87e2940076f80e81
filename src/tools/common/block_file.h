// Files that hold exactly one sector: the writer's data file and check
// file, and the file GETHASH hashes. No shorter or longer file is padded or
// cut: a file of any other length is refused.
#pragma once

#include <cstdint>
#include <string_view>

#include "disk/disk_info.h"

namespace tools {

enum class BlockFileResult : uint8_t {
  kRead,        // the file held exactly one sector, now in the block
  kMissing,     // no file of that name
  kWrongSize,   // shorter or longer than one sector; nothing read
  kUnreadable,  // it could not be opened, measured or read
};

// Reads the file `name` (as typed) into `block`; the file is closed again
// in every case. What the block holds after anything but kRead is not to be
// used.
BlockFileResult ReadBlockFile(std::string_view name, uint8_t (&block)[disk::kSectorSize]);

// What a tool prints for each way a block file can fail.
struct BlockFileMessages {
  std::string_view missing;
  std::string_view wrongSize;
  std::string_view unreadable;
};

// True for kRead; otherwise prints the message for `result` and returns
// false. `name` is the file's, as typed.
bool BlockFileReadOk(BlockFileResult result, std::string_view name,
                     const BlockFileMessages& messages);

}  // namespace tools

#include "tools/common/block_file.h"

#include "frame/output.h"
#include "platform/platform.h"

namespace tools {

BlockFileResult ReadBlockFile(std::string_view name, uint8_t (&block)[disk::kSectorSize]) {
  if (!platform::FileExists(name)) return BlockFileResult::kMissing;
  const platform::FileHandle file = platform::FileOpen(name, platform::FileMode::kRead);
  if (file == platform::kNoFile) return BlockFileResult::kUnreadable;
  platform::FileOffset length = 0;
  uint16_t done = 0;
  BlockFileResult result = BlockFileResult::kRead;
  if (!platform::FileLength(file, length)) {
    result = BlockFileResult::kUnreadable;
  } else if (length != disk::kSectorSize) {
    result = BlockFileResult::kWrongSize;
  } else if (!platform::FileRead(file, 0, block, disk::kSectorSize, done) ||
             done != disk::kSectorSize) {
    result = BlockFileResult::kUnreadable;
  }
  platform::FileClose(file);
  return result;
}

bool BlockFileReadOk(BlockFileResult result, std::string_view name,
                     const BlockFileMessages& messages) {
  switch (result) {
    case BlockFileResult::kRead:
      return true;
    case BlockFileResult::kMissing:
      frame::PrintLine(messages.missing);
      break;
    case BlockFileResult::kWrongSize:
      frame::PrintLine(messages.wrongSize);
      platform::ExplainRefusal(platform::Refusal::kFileSize, 0, name);
      break;
    case BlockFileResult::kUnreadable:
      frame::PrintLine(messages.unreadable);
      break;
  }
  return false;
}

}  // namespace tools

#include "tools/write/sector_hash.h"

#include "frame/output.h"
#include "platform/platform.h"

namespace tools::write {

HashText SectorHash(const uint8_t (&block)[disk::kSectorSize]) {
  uint32_t sum = 0;
  for (uint16_t i = 0; i < disk::kSectorSize; ++i) sum += static_cast<uint32_t>(i + 1) * block[i];
  HashText text;
  frame::AppendHex(text, sum, kHashDigits);
  return text;
}

int16_t GetHash(const frame::Word& fileName) {
  static uint8_t block[disk::kSectorSize];
  if (!platform::FileExists(fileName.typed)) {
    frame::PrintLine("Input file not found.");
    return 1;
  }
  const platform::FileHandle file = platform::FileOpen(fileName.typed, platform::FileMode::kRead);
  if (file == platform::kNoFile) {
    frame::PrintLine("Input file cannot be read.");
    return 1;
  }
  uint32_t length = 0;
  uint16_t done = 0;
  const bool lengthKnown = platform::FileLength(file, length);
  if (lengthKnown && length != sizeof block) {
    frame::PrintLine("Input file not 512 bytes.");
    platform::FileClose(file);
    return 1;
  }
  const bool read = lengthKnown && platform::FileRead(file, 0, block, sizeof block, done) &&
                    done == sizeof block;
  platform::FileClose(file);
  if (!read) {
    frame::PrintLine("Input file cannot be read.");
    return 1;
  }
  frame::PrintLine(SectorHash(block));
  return 0;
}

}  // namespace tools::write

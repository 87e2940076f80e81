#include "tools/write/sector_hash.h"

#include "frame/output.h"
#include "tools/common/block_file.h"
#include "tools/common/scratch.h"

namespace tools::write {

HashText SectorHash(const uint8_t (&block)[disk::kSectorSize]) {
  uint32_t sum = 0;
  // The weight is widened before multiplying: 512 x 255 = 130560 would already overflow 16 bits.
  for (uint16_t i = 0; i < disk::kSectorSize; ++i) sum += static_cast<uint32_t>(i + 1) * block[i];
  HashText text;
  frame::AppendHex(text, sum, kHashDigits);
  return text;
}

int16_t GetHash(const frame::Word& fileName) {
  uint8_t(&block)[disk::kSectorSize] = scratch[0];
  if (!BlockFileReadOk(
          ReadBlockFile(fileName.typed, block), fileName.typed,
          {"Input file not found.", "Input file not 512 bytes.", "Input file cannot be read."})) {
    return 1;
  }
  frame::PrintLine(SectorHash(block));
  return 0;
}

}  // namespace tools::write

#include "tools/common/scratch.h"

namespace tools {

uint8_t scratch[kScratchBlocks][disk::kSectorSize];

}  // namespace tools

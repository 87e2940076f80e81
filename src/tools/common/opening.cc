#include "tools/common/opening.h"

#include "disk/open_disk.h"
#include "frame/output.h"

namespace tools {
namespace {

// The first of `which` that is no number; 0 when all are.
int16_t FirstNonNumber(const frame::WordList& words, std::initializer_list<int16_t> which) {
  for (const int16_t i : which) {
    if (!frame::IsNumber(words[i])) return i;
  }
  return 0;
}

}  // namespace

Opening OpenToolDisk(const frame::WordList& words, std::initializer_list<int16_t> numericWords,
                     NumberTest test, OpenedDisk& opened) {
  if (!frame::CheckOperatingSystem(opened.dosText, opened.windowsText)) return Opening::kRefused;
  disk::DiskDescription description;
  const int16_t diskNumber = disk::ParseDiskDesignator(words[1], description);
  if (test == NumberTest::kBeforeOpening &&
      (diskNumber == disk::kNoDisk || FirstNonNumber(words, numericWords) != 0)) {
    return Opening::kShowUsage;
  }
  if (!disk::OpenDisk(diskNumber, opened.windowsText, opened.disk)) {
    platform::ExplainRefusal(platform::Refusal::kDisk, diskNumber, words.Typed(1));
    return Opening::kRefused;
  }
  if (test == NumberTest::kAfterOpening) {
    if (const int16_t bad = FirstNonNumber(words, numericWords); bad != 0) {
      frame::PrintLine("Invalid numbers.");
      platform::ExplainRefusal(platform::Refusal::kNumber, bad, words.Typed(bad));
      return Opening::kRefused;
    }
  }
  return Opening::kOpen;
}

}  // namespace tools

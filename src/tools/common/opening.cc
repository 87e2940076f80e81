/*
 * Fills one OpenedDisk in a fixed order, where each step uses what earlier ones left: the Windows
 * text and the disk number both go into OpenDisk.
 */
#include "tools/common/opening.h"

#include "disk/open_disk.h"
#include "frame/output.h"

namespace tools {
namespace {

bool AllNumbers(const frame::WordList& words, std::initializer_list<int16_t> which) {
  for (const int16_t i : which) {
    if (!frame::IsNumber(words[i])) return false;
  }
  return true;
}

}  // namespace

Opening OpenToolDisk(const frame::WordList& words, std::initializer_list<int16_t> numericWords,
                     NumberTest test, OpenedDisk& opened) {
  if (!frame::CheckOperatingSystem(opened.dosText, opened.windowsText)) return Opening::kRefused;
  disk::DiskDescription description;
  const int16_t diskNumber = disk::ParseDiskDesignator(words[1], description);
  // With kAfterOpening a kNoDisk is not caught here but goes on to OpenDisk.
  if (test == NumberTest::kBeforeOpening &&
      (diskNumber == disk::kNoDisk || !AllNumbers(words, numericWords))) {
    return Opening::kShowUsage;
  }
  if (!disk::OpenDisk(diskNumber, opened.windowsText, opened.disk)) return Opening::kRefused;
  // Tested last, so a disk that cannot be opened is reported before a bad number is.
  if (test == NumberTest::kAfterOpening && !AllNumbers(words, numericWords)) {
    frame::PrintLine("Invalid numbers.");
    return Opening::kRefused;
  }
  return Opening::kOpen;
}

}  // namespace tools

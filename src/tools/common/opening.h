// The steps every tool takes before it works on a disk: the system check,
// the disk designator in word 1, the test of the numeric words and opening
// the disk. The tools differ in when the words are tested and in what a
// word that is no number gives, so the caller names its NumberTest.
#pragma once

#include <cstdint>
#include <initializer_list>

#include "disk/disk_info.h"
#include "frame/os_check.h"
#include "frame/words.h"

namespace tools {

struct OpenedDisk {
  frame::SystemText dosText;      // "DOS 7.10"
  frame::SystemText windowsText;  // "WINDOWS 4.10"; empty under plain DOS
  disk::DiskInfo disk;            // the disk word 1 names, open
};

enum class NumberTest : uint8_t {
  // The writer and the dump: after the disk is open; a word that is no
  // number prints "Invalid numbers." and refuses.
  kAfterOpening,
  // The editor: before the disk is opened and silently; a word that is no
  // number, like a word 1 that names no disk, asks for the usage text.
  kBeforeOpening,
};

enum class Opening : uint8_t {
  kOpen,       // every step passed and `opened` is filled
  kRefused,    // a step refused and printed why (the system, the disk or
               // "Invalid numbers."): the tool ends with exit code 1
  kShowUsage,  // only with kBeforeOpening: the words are no command of the
               // tool, nothing was printed and no disk was touched
};

// Runs the steps in order: CheckOperatingSystem, ParseDiskDesignator on word
// 1, IsNumber on each of `numericWords` (where `test` puts it) and OpenDisk.
// Stops at the first step that fails and says how, as above.
Opening OpenToolDisk(const frame::WordList& words, std::initializer_list<int16_t> numericWords,
                     NumberTest test, OpenedDisk& opened);

}  // namespace tools

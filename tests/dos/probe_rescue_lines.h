// What the platform probe's `rescue` prints where DOS does what the rescue
// map needs of it: DOSBox's DOS and the QEMU loader alike. Only the loader
// sends a Ctrl-C, inside the date call.
#pragma once

#include <string>

namespace dostest {

inline std::string ProbeRescueLines(bool ctrlCAtTheDateCall) {
  return std::string(
             "commit: yes\n"
             "commit after close: no\n"
             "commit no file: no\n"
             "R.BIN: abc\n"
             "delete R.BIN: yes\n"
             "exists R.BIN: no\n"
             "delete R.BIN again: no\n"
             "replace M.MAP: yes\n"
             "exists M.NEW: no\n"
             "M.MAP: new\n"
             "replace L.MAP: yes\n"
             "L.MAP: lone\n"
             "replace from nothing: no\n"
             "memory top past 64 KiB: yes\n"
             // A .COM program owns all memory until it gives some back.
             "48h before 4Ah: CF=1 AX=0008\n"
             "4Ah: CF=0\n"
             "48h: CF=0\n"
             "block above ours: yes\n"
             "block below the memory top: yes\n"
             "block holds: yes\n"
             "48h FFFFh: CF=1 AX=0008\n"
             "largest given: yes\n"
             "stop before: no\n"
             "stop after hook: no\n"
             "date served: yes\n"
             "stop at the date call: ") +
         (ctrlCAtTheDateCall ? "yes" : "no") +
         "\n"
         "stop after int 23h: yes\n";
}

}  // namespace dostest

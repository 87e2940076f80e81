/*
 * Resets the read cache and rearms the watchdog between runs.
 */
#include "app/program_state.h"

#include "disk/read.h"
#include "frame/watchdog.h"

namespace app {

void ResetProgramState() {
  disk::ResetReadCache();
  frame::WatchdogArm();
}

}  // namespace app

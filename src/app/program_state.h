// The core's state that outlives one call: the read cache and the disk
// watchdog. A program run starts with all of it as the loader left it;
// whatever runs the core several times in one process (the unit fixture,
// the fuzz targets) puts it back with one call, so that no run sees what
// the one before it left.
#pragma once

namespace app {

// Every module's state back to how a new run of the program finds it.
// A module that keeps state of its own adds its reset here.
void ResetProgramState();

}  // namespace app

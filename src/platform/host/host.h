// What the host build adds around the seam: the pieces main() and the
// tests set up before the program runs.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace host {

// Thrown by platform::Exit, so that a test or the fuzzer can watch the
// program end without the process ending. main() turns it into exit().
struct ProgramExit {
  uint8_t code;
};

// The command line as the entry takes it: the arguments joined by
// platform::kArgumentSeparator.
void SetCommandLine(std::string line);
// Each of `args` one word, whatever it holds.
void SetArguments(const std::vector<std::string>& args);
// The machine is built when the program first reaches for it (an
// interrupt, a port, the clock): `load` runs once then, installs it and may
// end the program. A run that touches no disk (GETHASH, a usage text) never
// loads one, so a broken machine file does not stop it.
void LoadMachineOnFirstUse(void (*load)());
// Console output goes to `capture` instead of standard output while set.
void CaptureConsole(std::string* capture);
// Closes every file the program left open.
void CloseAllFiles();
// A new run of the program in this process (the tests, the fuzzer): the
// files the last one held and the dump it made are forgotten.
void NewRun();
// Replaces the clock behind platform::TimerTicks (nullptr: the real one),
// so that tests can step the watchdog tick by tick.
void SetTickSource(uint32_t (*source)());

}  // namespace host

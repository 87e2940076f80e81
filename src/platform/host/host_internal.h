// What the pieces of the host's seam tell each other: the files, the console
// and its progress line, and the signals that end an interrupted run.
#pragma once

#include <csignal>
#include <cstdint>
#include <string>
#include <string_view>

namespace host {

// ---- the machine (host_platform.cc) -------------------------------------------

// Set by LoadMachineOnFirstUse until the machine has been loaded.
extern void (*pendingMachineLoad)();
// Loads the machine if that is still to do; every seam call that reaches
// the emulated PC comes here first.
inline void NeedMachine() {
  if (pendingMachineLoad != nullptr) [[unlikely]] {
    void (*const load)() = pendingMachineLoad;
    pendingMachineLoad = nullptr;
    load();
  }
}

// ---- files (host_files.cc) ---------------------------------------------------

// Stores what was gathered and closes every file the program left open;
// false when the gathered bytes could not be stored.
bool CloseAll();
// The dump's output as platform::ReserveOutput named it (empty when none),
// and whether the machine's load refused it its role.
extern std::string reservedOutput;
extern bool reservedOutputRefused;
// Why the last file opened for writing, other than the map, could not be:
// its path and the reason, for the note after the tool's message.
extern std::string openFailedPath;
extern std::string openFailedReason;

// The dump's map (BRIMLET_MAPFILE) and its new file, written before it
// takes the map's place: the map's name with its extension made .NEW, or
// .$$$ when that is the map's own (as the dump names it).
std::string MapNewName(std::string_view map);
// `path` is the map or its new file: written in the mapfile's role.
bool IsMapPath(std::string_view path);

// ---- console (host_console.cc) ---------------------------------------------

// Takes the progress line off the terminal, if it is shown.
void ClearProgress();
// One line on standard error after the message it explains: "brimlet: "
// and `text`.
void Explain(const std::string& text);
// `text` with a to z upper-cased, as the program compares words.
std::string UpperCase(std::string_view text);
// The progress line's text for a terminal `columns` wide: the percentage,
// the sectors, the rate and the time left, fields dropped from the middle
// until it fits in columns - 1 characters (empty when not even "99%" does).
std::string ProgressText(uint32_t done, uint32_t total, double megabytesPerSecond,
                         double secondsLeft, unsigned columns);
// The sectors of a dump as it last reported them; total 0 outside a dump.
struct DumpCount {
  uint32_t done;
  uint32_t total;
};
DumpCount DumpProgress();
// True while a dump has sectors still to go.
bool InDumpRun();

// ---- signals (host_signals.cc) ---------------------------------------------

// The ending signal noted and not yet acted on; 0 when none.
extern volatile std::sig_atomic_t pendingSignal;
// The program asks for a noted signal itself (platform::CatchStop) and
// ends the run once it has written what it keeps; until platform::Exit,
// the platform calls do not end it.
extern bool programStops;
// Ends the run on the noted signal, with what it gathered written out.
[[noreturn]] void EndOnSignal();
// Where the program may stop on a noted signal: every platform call.
inline void EndIfSignalled() {
  if (pendingSignal != 0 && !programStops) EndOnSignal();
}
// SIGPIPE and SIGXFSZ ignored: such writes fail and are reported.
void IgnoreWriteSignals();
// The run waits for a lock on `name` that another run holds: arms the
// ending signals, and ends the run when one came (pc::whileWaiting).
void WaitingForLock(const std::string& name);
// `name` was opened for writing: from now on an ending signal is noted and
// acted on at the next platform call, so that what was written is kept.
void WritingTo(std::string_view name);
// Arms the ending signals for platform::CatchStop.
void ArmStop();

}  // namespace host

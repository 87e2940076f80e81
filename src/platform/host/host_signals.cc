// Ctrl-C, SIGTERM and SIGHUP. Once a file is open for writing, the handler
// only notes the signal; the program ends at its next platform call, after
// the sector in hand, with what was gathered written out, and then dies of
// that signal as it would have at once (the shell sees 128 + the signal). A
// second signal ends it at once. Before any file is written there is nothing
// to keep, and the default action stays, except while the run waits for a
// lock another run holds: that wait ends at once, with a word of why.
//
// SIGPIPE and SIGXFSZ are ignored from the start: a closed pipe on standard
// output or a file-size limit makes a write fail, which the program reports
// (and the mapfile and the list of unreadable sectors still come out),
// instead of ending it with nothing said.
#include <signal.h>

#include <array>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/host/dump_report.h"
#include "platform/host/host_internal.h"
#include "platform/host/trace.h"

namespace host {

volatile std::sig_atomic_t pendingSignal = 0;
bool programStops = false;

namespace {

constexpr std::array<int, 3> kEndingSignals = {SIGINT, SIGTERM, SIGHUP};
std::string outputName;  // the file last opened for writing

extern "C" void NoteEndingSignal(int sig) {
  if (pendingSignal != 0) {
    std::signal(sig, SIG_DFL);
    ::raise(sig);  // delivered as the handler returns
    return;
  }
  pendingSignal = sig;
}

void ArmEndingSignals() {
  static bool armed = false;
  if (armed) return;
  armed = true;
  for (const int sig : kEndingSignals) {
    struct sigaction old {};
    // Ignored when we were started (nohup, a background job): stays so.
    if (::sigaction(sig, nullptr, &old) != 0 || old.sa_handler == SIG_IGN) continue;
    struct sigaction action {};
    action.sa_handler = NoteEndingSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(sig, &action, nullptr);
  }
}

// Ends the run as the signal ends a program, once what it gathered is out.
[[noreturn]] void DieOf(int sig) {
  // The signal ends the run either way; a trace cut short is what it left.
  std::string ignored;
  CloseTrace(ignored);
  std::signal(sig, SIG_DFL);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, sig);
  ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
  ::raise(sig);
  std::_Exit(128 + sig);  // not reached: the signal's default is to end
}

}  // namespace

void IgnoreWriteSignals() {
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGXFSZ, SIG_IGN);
}

void WaitingForLock(const std::string& name) {
  // Armed before the wait: without a handler the signal would end the run
  // with nothing said.
  ArmEndingSignals();
  if (pendingSignal == 0) return;
  const int sig = pendingSignal;
  CloseAll();
  ClearProgress();
  std::fflush(stdout);
  std::fprintf(stderr, "brimlet: interrupted while waiting for %s; nothing was written\n",
               name.c_str());
  DieOf(sig);
}

void EndOnSignal() {
  const int sig = pendingSignal;
  const bool stored = CloseAll();
  ClearProgress();
  std::fflush(stdout);
  // A dump reports each sector it has written; before the first one, or
  // outside a dump, there is no count to give.
  const DumpCount progress = DumpProgress();
  const bool inDump = progress.total > 0 && !outputName.empty();
  if (inDump && !stored) {
    std::fprintf(stderr, "brimlet: interrupted after %u of %u sectors; %s could not be written\n",
                 progress.done, progress.total, outputName.c_str());
  } else if (inDump) {
    std::fprintf(stderr,
                 "brimlet: interrupted after %u of %u sectors; %s holds the sectors read so far\n",
                 progress.done, progress.total, outputName.c_str());
  } else {
    std::fputs("brimlet: interrupted\n", stderr);
  }
  // What the dump did, with the part it did not reach marked so.
  (void)ReportDump();
  DieOf(sig);
}

void ArmStop() { ArmEndingSignals(); }

void WritingTo(std::string_view name) {
  outputName = name;
  ArmEndingSignals();
}

}  // namespace host

namespace platform {

void CatchStop() {
  host::ArmStop();
  host::programStops = true;
}

bool StopRequested() { return host::pendingSignal != 0; }

}  // namespace platform

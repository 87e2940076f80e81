#include "frame/watchdog.h"

#include "frame/output.h"
#include "platform/platform.h"

namespace frame {
namespace {

// The program ends on the tick that takes the counter past this.
constexpr int32_t kTicksAllowed = 5;

struct Watchdog {
  bool delivering = false;
  uint32_t lastTick = 0;
  int32_t timeoutCounter = 0;
};
Watchdog watchdog;

void TimeoutCheck() {
  ++watchdog.timeoutCounter;
  if (watchdog.timeoutCounter > kTicksAllowed) {
    platform::ConsoleEndLine();
    PrintLine("Disk timeout.");
    platform::Exit(3);
  }
}

}  // namespace

void WatchdogArm() { watchdog = {}; }

void WatchdogOn() {
  watchdog.timeoutCounter = 0;
  // Ticks that came while delivery was off are dropped, not remembered.
  watchdog.lastTick = platform::TimerTicks();
  watchdog.delivering = true;
}

void WatchdogOff() { watchdog.delivering = false; }

void WatchdogPoll() {
  if (!watchdog.delivering) return;
  const uint32_t now = platform::TimerTicks();
  while (watchdog.lastTick != now) {
    ++watchdog.lastTick;
    TimeoutCheck();
  }
}

int32_t WatchdogCounter() { return watchdog.timeoutCounter; }

}  // namespace frame

// The disk watchdog: ends the program with "Disk timeout." (exit code 3)
// when a direct ATA identify or read stays busy for more than five ticks.
//
// Ticks are taken only at safe points, where the ATA layer calls
// WatchdogPoll between statements; never inside a platform call.
#pragma once

#include <cstdint>

namespace frame {

// Once at start-up: the counter cleared and delivery off.
void WatchdogArm();
// Clears the tick counter and switches delivery on.
void WatchdogOn();
// Switches delivery off; the counter keeps its value.
void WatchdogOff();
// A safe point: handles every tick that passed since the last one seen.
void WatchdogPoll();
// Ticks handled since the last WatchdogOn.
int32_t WatchdogCounter();

}  // namespace frame

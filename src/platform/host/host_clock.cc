// The seam's clock: date and time of day, the timer ticks of the watchdog
// and a fine clock to seed from.
#include <cstdint>
#include <ctime>

#include "platform/host/host.h"
#include "platform/host/host_internal.h"
#include "platform/host/pc/machine.h"
#include "platform/platform.h"

namespace host {
namespace {

// The ticks are read from the coarse monotonic clock: the IDE code asks for
// them before nearly every port wait, a handful of times per sector, and the
// coarse clock is a plain read where the fine one costs a timer read (dear
// in a virtual machine: perf put it at a few per cent of an IDE dump). Its
// steps (a few milliseconds at most) are below any tick a machine file
// sets that a wait could notice.
int64_t CoarseMilliseconds() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return int64_t{ts.tv_sec} * 1000 + ts.tv_nsec / 1000000;
}
const int64_t startTime = CoarseMilliseconds();
uint32_t (*tickSource)() = nullptr;

}  // namespace

void SetTickSource(uint32_t (*source)()) { tickSource = source; }

}  // namespace host

namespace platform {

Date GetDate() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return {static_cast<uint16_t>(local.tm_year + 1900), static_cast<uint8_t>(local.tm_mon + 1),
          static_cast<uint8_t>(local.tm_mday)};
}

Time GetTime() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  std::tm local{};
  localtime_r(&ts.tv_sec, &local);
  return {static_cast<uint8_t>(local.tm_hour), static_cast<uint8_t>(local.tm_min),
          static_cast<uint8_t>(local.tm_sec), static_cast<uint8_t>(ts.tv_nsec / 10000000)};
}

// Ticks of the machine's tick_ms since the program started.
uint32_t TimerTicks() {
  if (host::tickSource) return host::tickSource();
  const int64_t ms = host::CoarseMilliseconds() - host::startTime;
  host::NeedMachine();
  const uint32_t tickMs = host::pc::CurrentMachine().config().dos.tickMs;
  return static_cast<uint32_t>(ms / (tickMs ? tickMs : 1));
}

uint32_t FineClock() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<uint32_t>(ts.tv_nsec) ^ static_cast<uint32_t>(ts.tv_sec) * 2654435761u;
}

}  // namespace platform

#include "platform/host/pc/lock_wait.h"

#include <sys/file.h>

#include <cerrno>
#include <ctime>

namespace host::pc {

void (*whileWaiting)(const std::string& name) = nullptr;

bool TakeLock(int fd, bool exclusive, const std::string& name,
              const std::function<void()>& waiting) {
  const int kind = exclusive ? LOCK_EX : LOCK_SH;
  if (::flock(fd, kind | LOCK_NB) == 0) return true;
  if (errno != EWOULDBLOCK && errno != EINTR) return false;
  // The hook first: it arms the ending signals, so that a signal that
  // follows the notice ends the wait with a word rather than silently.
  if (whileWaiting) whileWaiting(name);
  if (waiting) waiting();
  // Tried again and again rather than waited for in one call: a blocking
  // flock is restarted after a signal handler, and the user's Ctrl-C would
  // not end the wait. A sleep is not restarted, so the check comes at once.
  constexpr std::timespec kPause{0, 20'000'000};
  for (;;) {
    if (whileWaiting) whileWaiting(name);
    if (::flock(fd, kind | LOCK_NB) == 0) return true;
    if (errno != EWOULDBLOCK && errno != EINTR) return false;
    ::nanosleep(&kPause, nullptr);
  }
}

}  // namespace host::pc

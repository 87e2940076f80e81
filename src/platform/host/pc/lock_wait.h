// Taking a flock(2) lock that another run may hold: the wait for it can be
// ended by the user, as every wait of a tool on the command line can.
#pragma once

#include <functional>
#include <string>

namespace host::pc {

// Called before the wait for a lock that another run holds (`name` is what
// is waited for) and again between its tries; it may end the program. The
// host sets it, so that Ctrl-C ends a wait at once; none in the tests.
extern void (*whileWaiting)(const std::string& name);

// Takes an exclusive or shared flock on `fd`. When another run holds it,
// calls `waiting` once (to say so) and waits for it. False, with errno set,
// when the lock cannot be had at all (a file system without locks).
bool TakeLock(int fd, bool exclusive, const std::string& name,
              const std::function<void()>& waiting);

}  // namespace host::pc

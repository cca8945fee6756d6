// Bounded waits for flock, shared by the processes that coordinate through lock files.
#pragma once

#include <chrono>

namespace orrivel::fs {

// flock with LOCK_NB, retried every 5 ms for up to `wait`, so that a stopped peer cannot hang the
// caller; 0, EWOULDBLOCK when the wait ran out, or the errno of the failure.
int flock_within(int fd, int operation, std::chrono::milliseconds wait);

}  // namespace orrivel::fs

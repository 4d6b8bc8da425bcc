// Independent pieces of work run side by side on threads of the call's own,
// for models whose batches are small: a batch of a few line crops keeps one
// core busy, but splits poorly over several (a 48-row batch gives each
// thread of a convolution a few rows), so several batches run at once, each
// on one thread.
#pragma once

#include <cstddef>
#include <functional>

namespace tarq {

// Runs work(i) once for every i in [0, count), in ascending order of start,
// on at most `threads` threads: the caller's and up to threads - 1 started
// for the call and joined before it returns. Fewer start when the process
// cannot start more (address space or thread limit); with none the caller
// does everything. `threads` < 1 counts as 1.
//
// `between`, when set, runs on the caller's thread before each piece that
// thread takes (Python's signal handlers run only on the main thread).
//
// The first exception thrown by `work` or `between` stops the call: no piece
// starts after it, the pieces under way end, and it is rethrown once every
// thread has been joined. Pieces must not depend on one another; each
// writes only its own results.
void run_parallel(std::size_t count, int threads, const std::function<void(std::size_t)>& work,
                  const std::function<void()>& between = {});

}  // namespace tarq

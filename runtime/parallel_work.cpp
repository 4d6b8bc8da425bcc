/*
 * Helper threads and the caller run the same loop, each claiming the next index from one atomic
 * counter, until the indices run out or a piece fails; the caller then joins the helpers and
 * rethrows the first stored exception.
 */
#include "runtime/parallel_work.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace tarq {

void run_parallel(std::size_t count, int threads, const std::function<void(std::size_t)>& work,
                  const std::function<void()>& between) {
    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};
    std::mutex error_mutex;
    std::exception_ptr error;
    const auto record = [&] {
        const std::lock_guard<std::mutex> lock(error_mutex);
        if (!error) error = std::current_exception();
        failed = true;
    };
    const auto take_pieces = [&](bool on_caller) {
        try {
            while (!failed) {
                if (on_caller && between) between();
                const std::size_t i = next++;
                // Another thread may have failed since the loop test, so the flag is read again
                // before the claimed piece starts.
                if (i >= count || failed) return;
                work(i);
            }
        } catch (...) {
            record();
        }
    };

    // The caller takes a share too: count 3 with threads 8 gives 2 helpers.
    const std::size_t helpers = std::min<std::size_t>(static_cast<std::size_t>(std::max(threads, 1)) - 1,
                                                      count > 0 ? count - 1 : 0);
    std::vector<std::thread> started;
    // Reserving first keeps emplace_back from reallocating, where a bad_alloc would destroy
    // joinable threads and terminate the process.
    started.reserve(helpers);
    try {
        for (std::size_t k = 0; k < helpers; ++k) started.emplace_back(take_pieces, false);
    } catch (const std::system_error&) {
        // The threads that did start, and the caller, share the work.
    }
    take_pieces(true);
    for (std::thread& thread : started) thread.join();
    // After the joins no thread can write error, so no lock is needed.
    if (error) std::rethrow_exception(error);
}

}  // namespace tarq

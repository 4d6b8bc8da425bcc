#include "runtime/parallel_work.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

struct Split {
    std::size_t count;
    int threads;
};

class RunParallel : public ::testing::TestWithParam<Split> {};

TEST_P(RunParallel, RunsEveryPieceOnceOnAtMostTheThreadsAsked) {
    const Split split = GetParam();
    std::vector<std::atomic<int>> runs(split.count);
    std::mutex mutex;
    std::set<std::thread::id> workers;
    std::atomic<int> at_once{0}, most_at_once{0};
    tarq::run_parallel(split.count, split.threads, [&](std::size_t i) {
        const int now = ++at_once;
        int most = most_at_once.load();
        while (now > most && !most_at_once.compare_exchange_weak(most, now)) {
        }
        {
            const std::lock_guard<std::mutex> lock(mutex);
            workers.insert(std::this_thread::get_id());
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        ++runs[i];
        --at_once;
    });
    for (std::size_t i = 0; i < split.count; ++i) EXPECT_EQ(runs[i].load(), 1) << "piece " << i;
    EXPECT_LE(most_at_once.load(), std::max(split.threads, 1));
    EXPECT_LE(workers.size(), std::max<std::size_t>(std::min<std::size_t>(split.count, std::max(split.threads, 1)), 1));
    if (split.threads <= 1 && split.count > 0) {
        EXPECT_EQ(workers, std::set<std::thread::id>{std::this_thread::get_id()});
    }
}

INSTANTIATE_TEST_SUITE_P(Splits, RunParallel,
                         ::testing::Values(Split{0, 4}, Split{1, 4}, Split{5, 1}, Split{5, 0}, Split{3, 8},
                                           Split{40, 4}, Split{7, 7}));

TEST(RunParallel, BetweenRunsOnTheCallerBeforeEachPieceItTakes) {
    std::mutex mutex;
    std::set<std::thread::id> checkers;
    std::atomic<int> checks{0};
    tarq::run_parallel(
        12, 4, [](std::size_t) { std::this_thread::sleep_for(std::chrono::microseconds(300)); },
        [&] {
            const std::lock_guard<std::mutex> lock(mutex);
            checkers.insert(std::this_thread::get_id());
            ++checks;
        });
    EXPECT_EQ(checkers, std::set<std::thread::id>{std::this_thread::get_id()});
    EXPECT_GE(checks.load(), 1);
}

TEST(RunParallel, AFailureStopsThePiecesNotYetStartedAndIsRethrown) {
    for (const int threads : {1, 4}) {
        std::atomic<int> started{0};
        try {
            tarq::run_parallel(1000, threads, [&](std::size_t i) {
                ++started;
                if (i == 2) throw std::runtime_error("piece 2");
                std::this_thread::sleep_for(std::chrono::microseconds(500));
            });
            ADD_FAILURE() << "nothing thrown on " << threads << " threads";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "piece 2");
        }
        // One thread stops right there; with more, the others end what they had begun.
        if (threads == 1) {
            EXPECT_EQ(started.load(), 3);
        } else {
            EXPECT_LT(started.load(), 1000);
        }
    }
}

TEST(RunParallel, AnInterruptionOnTheCallerStopsTheOtherThreads) {
    std::atomic<int> done{0};
    int checks = 0;
    EXPECT_THROW(tarq::run_parallel(
                     1000, 3,
                     [&](std::size_t) {
                         std::this_thread::sleep_for(std::chrono::microseconds(500));
                         ++done;
                     },
                     [&] {
                         if (++checks == 3) throw std::runtime_error("interrupted");
                     }),
                 std::runtime_error);
    EXPECT_LT(done.load(), 1000);
}

}  // namespace

// The work pool: results in job order whatever order the jobs finish in,
// the in-flight bound, a failure or the consumer stopping ends the run with
// every thread joined, and one thread is the caller's own.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "authoring/system/jobs.h"
#include "authoring/system/work_pool.h"
#include "patch/decode_ahead.h"

namespace qpatch::authoring {
namespace {

// Waits until flag is set; false after a minute without it, which only a
// pool that does not run the jobs it should side by side leaves it at.
bool WaitFor(const std::atomic<bool>& flag) {
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (!flag.load()) {
    if (std::chrono::steady_clock::now() > giveUp) return false;
    std::this_thread::yield();
  }
  return true;
}

// Later jobs finish first: the jobs go in chains as long as the threads (and
// the window) allow to run at once, and each but a chain's last waits for
// the job after it to finish, so a pool that handed results on as they
// finish would hand each chain on backwards.
TEST(WorkPoolTest, ResultsComeInJobOrderWhateverOrderJobsFinish) {
  struct Case {
    int threads;
    size_t inFlight;
  };
  for (const Case c : {Case{2, 2}, Case{4, 4}, Case{8, 3}, Case{3, 16}}) {
    SCOPED_TRACE(std::to_string(c.threads) + " threads, " + std::to_string(c.inFlight) + " in flight");
    constexpr size_t kCount = 200;
    const size_t chain = std::min(static_cast<size_t>(c.threads), c.inFlight);
    std::vector<std::atomic<bool>> finished(kCount);
    std::vector<size_t> results(c.inFlight, SIZE_MAX);
    std::vector<size_t> seen;
    std::mutex order;
    std::vector<size_t> finishOrder;
    std::atomic<bool> waitedInVain{false};
    const Problem error = RunOrdered(
        kCount, {c.threads, c.inFlight},
        [&](size_t i, size_t) {
          const size_t later = i + 1;
          if (later < kCount && later % chain != 0 && !WaitFor(finished[later])) waitedInVain = true;
          results[i % c.inFlight] = i * 7;
          {
            std::lock_guard lock(order);
            finishOrder.push_back(i);
          }
          finished[i] = true;
          return Problem();
        },
        [&](size_t i) {
          seen.push_back(results[i % c.inFlight] / 7);
          return true;
        });
    EXPECT_EQ(ProblemText(error), "");
    EXPECT_FALSE(waitedInVain.load()) << "a chain's jobs did not run side by side";
    // The premise: each job but a chain's last finished after the next one.
    ASSERT_EQ(finishOrder.size(), kCount);
    std::vector<size_t> finishedAt(kCount);
    for (size_t k = 0; k < kCount; ++k) finishedAt[finishOrder[k]] = k;
    for (size_t i = 0; i + 1 < kCount; ++i) {
      if ((i + 1) % chain != 0) {
        EXPECT_GT(finishedAt[i], finishedAt[i + 1]) << "job " << i;
      }
    }
    ASSERT_EQ(seen.size(), kCount);
    for (size_t i = 0; i < kCount; ++i) EXPECT_EQ(seen[i], i);
  }
}

// The first jobs wait until as many as the limit have started, so the pool
// must let exactly that many run at once, and never more.
TEST(WorkPoolTest, JobsInFlightReachTheLimitAndStayWithinIt) {
  for (const size_t limit : {size_t{1}, size_t{2}, size_t{5}}) {
    SCOPED_TRACE(limit);
    std::atomic<size_t> started{0};
    size_t consumed = 0;
    std::atomic<size_t> worst{0};
    std::atomic<bool> full{false};
    std::atomic<bool> waitedInVain{false};
    std::mutex guard;
    const Problem error = RunOrdered(
        300, {8, limit},
        [&](size_t i, size_t) {
          size_t now;
          {
            std::lock_guard lock(guard);
            now = ++started - consumed;
          }
          if (now == limit) full = true;
          size_t w = worst.load();
          while (now > w && !worst.compare_exchange_weak(w, now)) {
          }
          if (i < limit && !WaitFor(full)) waitedInVain = true;
          std::this_thread::yield();
          return Problem();
        },
        [&](size_t) {
          std::lock_guard lock(guard);
          ++consumed;
          return true;
        });
    EXPECT_EQ(ProblemText(error), "");
    EXPECT_FALSE(waitedInVain.load()) << "fewer jobs than the limit ran at once";
    EXPECT_EQ(started.load(), 300u);
    EXPECT_EQ(worst.load(), limit);
  }
}

// The error is that of the first failing index, whichever fails first in
// time; nothing at or after it is consumed, and no job starts after it once
// the failure is known. The pool returns only after every worker is joined,
// so no job may still be running then.
TEST(WorkPoolTest, AFailureStopsTheRestAndIsTheFirstInJobOrder) {
  for (const int threads : {1, 2, 8}) {
    std::atomic<int> running{0};
    std::atomic<size_t> startedAfter{0};
    std::atomic<bool> failedYet{false};
    size_t consumedTo = 0;
    const Problem error = RunOrdered(
        10000, {threads, 16},
        [&](size_t i, size_t) {
          ++running;
          if (failedYet) ++startedAfter;
          Problem e;
          if (i == 40) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            e = Problem(ProblemCode::kNotWritten, Side::kNone, "job 40");
          }
          if (i == 45) e = Problem(ProblemCode::kNotWritten, Side::kNone, "job 45");
          if (!e.empty()) failedYet = true;
          --running;
          return e;
        },
        [&](size_t i) {
          EXPECT_EQ(i, consumedTo);
          consumedTo = i + 1;
          return true;
        });
    EXPECT_EQ(ProblemText(error), "job 40: cannot be written") << threads;
    EXPECT_EQ(consumedTo, 40u) << threads;
    EXPECT_EQ(running.load(), 0) << threads;
    // Jobs already taken when the failure came may finish; the window
    // bounds them.
    EXPECT_LE(startedAfter.load(), 16u) << threads;
  }
}

TEST(WorkPoolTest, TheConsumerStoppingEndsTheRunWithoutAnError) {
  for (const int threads : {1, 4}) {
    std::atomic<size_t> ran{0};
    std::atomic<int> running{0};
    size_t consumed = 0;
    const Problem error = RunOrdered(
        100000, {threads, 8},
        [&](size_t, size_t) {
          ++running;
          ++ran;
          --running;
          return Problem();
        },
        [&](size_t i) {
          consumed = i + 1;
          return i < 9;
        });
    EXPECT_EQ(ProblemText(error), "") << threads;
    EXPECT_EQ(consumed, 10u) << threads;
    EXPECT_LE(ran.load(), 10u + 8u) << threads;
    EXPECT_EQ(running.load(), 0) << threads;
  }
}

// Progress while consume waits: each job that succeeded is told on the
// caller as it finishes, before its consume, so a later job is told while
// an earlier one still runs (job 0 waits until job 5 has been told).
TEST(WorkPoolTest, FinishedTellsEachJobOnTheCallerAsItFinishes) {
  for (const int threads : {1, 4}) {
    SCOPED_TRACE(std::to_string(threads) + " threads");
    constexpr size_t kCount = 12;
    const std::thread::id caller = std::this_thread::get_id();
    std::atomic<bool> fiveTold{false};
    std::vector<int> told(kCount, 0);
    size_t toldOffCaller = 0, consumedUntold = 0;
    const Problem error = RunOrdered(
        kCount, {threads, kCount},
        [&](size_t i, size_t) {
          if (i == 0 && threads > 1 && !WaitFor(fiveTold))
            return Problem(ProblemCode::kNotWritten, Side::kNone, "5");
          return i == kCount - 1 ? Problem(ProblemCode::kNotWritten, Side::kNone, "last") : Problem();
        },
        [&](size_t i) {
          if (told[i] != 1) ++consumedUntold;
          return true;
        },
        [&](size_t i) {
          if (std::this_thread::get_id() != caller) ++toldOffCaller;
          ++told[i];
          if (i == 5) fiveTold = true;
        });
    EXPECT_EQ(ProblemText(error), "last: cannot be written");
    EXPECT_EQ(toldOffCaller, 0u);
    EXPECT_EQ(consumedUntold, 0u);
    EXPECT_EQ(told[kCount - 1], 0);  // a failing job is not told
    EXPECT_EQ(std::count(told.begin(), told.end(), 1), static_cast<ptrdiff_t>(kCount - 1));
  }
}

// One budget for a command's pools: -j as given up to the command line's
// most, every core when not given, and each pool's own bound within it.
TEST(WorkPoolTest, TheThreadBudget) {
  struct Case {
    Jobs jobs;
    int threads;
    size_t checksumOf100, tasksOf2;
  };
  const int cores = static_cast<int>(MachineCores());
  const Case cases[] = {
      {Jobs(3), 3, 3, 2},
      {Jobs(1), 1, 1, 1},
      {Jobs(), cores, std::min<size_t>(cores, Jobs::kChecksumMost), std::min<size_t>(2, cores)},
      {Jobs(-2), cores, std::min<size_t>(cores, Jobs::kChecksumMost), std::min<size_t>(2, cores)},
      {Jobs(Jobs::kMost + 1), Jobs::kMost, Jobs::kChecksumMost, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.threads);
    EXPECT_EQ(c.jobs.threads(), c.threads);
    EXPECT_EQ(c.jobs.ForDecoders(), static_cast<uint32_t>(c.threads));
    EXPECT_EQ(c.jobs.ForChecksum(100), c.checksumOf100);
    EXPECT_EQ(c.jobs.ForChecksum(1), 1u);
    EXPECT_EQ(c.jobs.ForTasks(2), c.tasksOf2);
  }
}

TEST(WorkPoolTest, OneThreadRunsEveryJobOnTheCallerInOrder) {
  for (const int threads : {1, 0, -3}) {
    const std::thread::id caller = std::this_thread::get_id();
    std::vector<std::string> events;
    const Problem error = RunOrdered(
        3, {threads, 4},
        [&](size_t i, size_t worker) {
          EXPECT_EQ(std::this_thread::get_id(), caller);
          EXPECT_EQ(worker, 0u);
          events.push_back("job " + std::to_string(i));
          return Problem();
        },
        [&](size_t i) {
          events.push_back("consume " + std::to_string(i));
          return true;
        });
    EXPECT_EQ(ProblemText(error), "");
    EXPECT_EQ(events, (std::vector<std::string>{"job 0", "consume 0", "job 1", "consume 1", "job 2", "consume 2"}));
  }
}

TEST(WorkPoolTest, WorkersAreNumberedBelowTheThreadsAndNoneIsTheCaller) {
  const std::thread::id caller = std::this_thread::get_id();
  std::atomic<size_t> highest{0};
  std::atomic<bool> onCaller{false};
  std::atomic<size_t> consumeOffCaller{0};
  const Problem error = RunOrdered(
      500, {4, 8},
      [&](size_t, size_t worker) {
        if (std::this_thread::get_id() == caller) onCaller = true;
        size_t h = highest.load();
        while (worker > h && !highest.compare_exchange_weak(h, worker)) {
        }
        return Problem();
      },
      [&](size_t) {
        if (std::this_thread::get_id() != caller) ++consumeOffCaller;
        return true;
      });
  EXPECT_EQ(ProblemText(error), "");
  EXPECT_LT(highest.load(), 4u);
  EXPECT_FALSE(onCaller.load());
  EXPECT_EQ(consumeOffCaller.load(), 0u);
}

TEST(WorkPoolTest, NoJobsIsNoWork) {
  bool called = false;
  EXPECT_TRUE(RunOrdered(
                  0, {4, 4},
                  [&](size_t, size_t) {
                    called = true;
                    return Problem();
                  },
                  [&](size_t) {
                    called = true;
                    return true;
                  })
                  .empty());
  EXPECT_FALSE(called);
}

}  // namespace
}  // namespace qpatch::authoring

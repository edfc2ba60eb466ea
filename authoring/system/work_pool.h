// The publisher's one work pool: numbered jobs on a fixed set of threads,
// their results handed to one consumer strictly in job order.
// Ownership: RunOrdered owns its threads; every one is joined before it
// returns, on success, on a failure and when the consumer stops early.
// Threading: job runs on the workers (or on the calling thread when only one
// thread is asked for or none could be started); finished and consume always
// run on the calling thread, one index at a time.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "authoring/system/problem.h"

namespace qpatch::authoring {

struct WorkPoolLimits {
  int threads = 1;       // workers; 1 or less runs every job on the caller
  size_t inFlight = 2;   // jobs started but not yet consumed, at least 1
};

// Runs job(index, worker) for every index below count, worker being below
// the threads asked for (a worker's own scratch can be kept by its number),
// and calls consume(index) for each in index order once its job is done. A
// job starts only while fewer than limits.inFlight jobs are started and not
// yet consumed (consume has not returned), so the caller may keep results in
// limits.inFlight slots, index modulo the limit.
// A job returns no problem or why it failed: no job starts after a failure,
// and the problem returned is that of the first failing index, so it does not depend
// on timing; consume sees only the indices before it. consume returning
// false stops the run (no problem). A thread that cannot be started
// means fewer workers; with none, the caller does the work.
// finished (may be empty) is told of each job that succeeded as soon as the
// caller sees it, in the order they finish and before consume sees it: for
// progress while consume still waits for an earlier job.
[[nodiscard]] Problem RunOrdered(size_t count, WorkPoolLimits limits,
                                 const std::function<Problem(size_t index, size_t worker)>& job,
                                 const std::function<bool(size_t index)>& consume,
                                 const std::function<void(size_t index)>& finished = {});

}  // namespace qpatch::authoring

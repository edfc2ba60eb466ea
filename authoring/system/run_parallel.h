// The builder's comparisons on a few threads at once: numbered tasks on the
// work pool (authoring/system/work_pool.h), with no results to hand on.
// Threading: called from one thread, which waits for all the others (or
// runs the tasks itself, as the pool does with one thread).
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "authoring/system/jobs.h"
#include "authoring/system/problem.h"

namespace qpatch::authoring {

// Runs task(i) for every i below count on up to threads threads; no
// problem, or that of the first failing task in index order (no task starts
// after a failure). finished(i) (may be empty) runs on the calling thread
// for each task that succeeded, as it finishes: for progress.
[[nodiscard]] Problem RunParallel(size_t count, Jobs threads, const std::function<Problem(size_t)>& task,
                                  const std::function<void(size_t)>& finished = {});

}  // namespace qpatch::authoring

#include "authoring/system/run_parallel.h"

#include "authoring/system/work_pool.h"

namespace qpatch::authoring {

// The comparisons keep nothing per task but its error, so every task may be
// in flight at once: one slow comparison does not hold the others back.
Problem RunParallel(size_t count, int threads, const std::function<Problem(size_t)>& task) {
  return RunOrdered(count, {threads, count}, [&](size_t i, size_t) { return task(i); },
                    [](size_t) { return true; });
}
}  // namespace qpatch::authoring

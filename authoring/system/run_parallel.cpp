#include "authoring/system/run_parallel.h"

#include "authoring/system/work_pool.h"

namespace qpatch::authoring {

// The comparisons keep nothing per task but its error, so every task may be
// in flight at once: one slow comparison does not hold the others back.
Problem RunParallel(size_t count, Jobs threads, const std::function<Problem(size_t)>& task,
                    const std::function<void(size_t)>& finished) {
  return RunOrdered(
      count, {static_cast<int>(threads.ForTasks(count)), count}, [&](size_t i, size_t) { return task(i); },
      [](size_t) { return true; }, finished);
}
}  // namespace qpatch::authoring

#include "authoring/system/work_pool.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace qpatch::authoring {
namespace {

// Access rules: every field is guarded by mutex. A job's slot is its index
// modulo the window; it is free again once consume has returned for it.
struct Queue {
  size_t count;
  size_t window;
  std::mutex mutex;
  std::condition_variable changed;
  size_t next = 0;
  size_t consumed = 0;
  bool failed = false;
  bool stop = false;
  bool tellFinished = false;
  std::vector<size_t> finished;  // jobs done without a problem, not yet told
  std::vector<char> done;
  std::vector<Problem> errors;
};

void Work(Queue& queue, size_t worker, const std::function<Problem(size_t, size_t)>& job) {
  std::unique_lock lock(queue.mutex);
  for (;;) {
    queue.changed.wait(lock, [&] {
      return queue.stop || queue.failed || queue.next >= queue.count ||
             queue.next < queue.consumed + queue.window;
    });
    if (queue.stop || queue.failed || queue.next >= queue.count) return;
    const size_t index = queue.next++;
    lock.unlock();
    Problem error = job(index, worker);
    lock.lock();
    const size_t slot = index % queue.window;
    if (!error.empty()) queue.failed = true;
    if (error.empty() && queue.tellFinished) queue.finished.push_back(index);
    queue.errors[slot] = std::move(error);
    queue.done[slot] = 1;
    queue.changed.notify_all();
  }
}

Problem RunOnCaller(size_t count, const std::function<Problem(size_t, size_t)>& job,
                    const std::function<bool(size_t)>& consume, const std::function<void(size_t)>& finished) {
  for (size_t index = 0; index < count; ++index) {
    Problem error = job(index, 0);
    if (!error.empty()) return error;
    if (finished) finished(index);
    if (!consume(index)) break;
  }
  return {};
}

}  // namespace

Problem RunOrdered(size_t count, WorkPoolLimits limits,
                   const std::function<Problem(size_t index, size_t worker)>& job,
                   const std::function<bool(size_t index)>& consume,
                   const std::function<void(size_t index)>& finished) {
  const size_t wanted = std::min<size_t>(static_cast<size_t>(std::max(limits.threads, 1)), count);
  if (wanted <= 1) return RunOnCaller(count, job, consume, finished);
  Queue queue;
  queue.count = count;
  queue.window = std::max<size_t>(limits.inFlight, 1);
  queue.done.assign(queue.window, 0);
  queue.errors.resize(queue.window);
  queue.tellFinished = static_cast<bool>(finished);

  std::vector<std::thread> workers;
  for (size_t w = 0; w < wanted; ++w) {
    try {
      workers.emplace_back(Work, std::ref(queue), w, std::cref(job));
    } catch (...) {  // no thread to be had (std::system_error, std::bad_alloc): fewer do the work
      break;
    }
  }
  if (workers.empty()) return RunOnCaller(count, job, consume, finished);

  Problem error;
  for (size_t index = 0; index < count; ++index) {
    {
      std::unique_lock lock(queue.mutex);
      const size_t slot = index % queue.window;
      // The jobs done meanwhile are told outside the lock; this one is
      // among them before its slot is read.
      for (;;) {
        queue.changed.wait(lock, [&] { return queue.done[slot] != 0 || !queue.finished.empty(); });
        if (queue.finished.empty()) break;
        std::vector<size_t> told;
        told.swap(queue.finished);
        lock.unlock();
        for (const size_t i : told) finished(i);
        lock.lock();
      }
      if (!queue.errors[slot].empty()) {
        error = std::move(queue.errors[slot]);
        break;
      }
      queue.done[slot] = 0;
    }
    // The slot is freed only after consume has taken the result, so the
    // job after it in the slot cannot overwrite what consume reads.
    const bool more = consume(index);
    std::lock_guard lock(queue.mutex);
    queue.consumed = index + 1;
    queue.changed.notify_all();
    if (!more) break;
  }
  {
    std::lock_guard lock(queue.mutex);
    queue.stop = true;
    queue.changed.notify_all();
  }
  for (std::thread& worker : workers) worker.join();
  return error;
}

}  // namespace qpatch::authoring

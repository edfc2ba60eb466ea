#include "authoring/run_parallel.h"

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

namespace qpatch::tools {

std::string RunParallel(size_t count, int threads, const std::function<std::string(size_t)>& task) {
  std::vector<std::string> errors(count);
  std::atomic<size_t> next{0};
  auto worker = [&] {
    for (size_t i; (i = next.fetch_add(1)) < count;) errors[i] = task(i);
  };
  std::vector<std::thread> pool;
  const size_t n = std::min<size_t>(count, static_cast<size_t>(std::max(threads, 1)));
  for (size_t i = 0; i < n; ++i) pool.emplace_back(worker);
  for (std::thread& t : pool) t.join();
  for (std::string& e : errors) {
    if (!e.empty()) return std::move(e);
  }
  return "";
}
}  // namespace qpatch::tools

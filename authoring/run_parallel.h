// The builder's comparisons on a few threads at once: a plain fan-out of
// numbered tasks, each thread taking the next number until none is left.
// Threading: called from one thread, which waits for all the others.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

namespace qpatch::tools {

// Runs task(i) for every i below count on up to threads threads (the
// calling thread only waits); an empty string, or the error of the first
// failing task in index order.
std::string RunParallel(size_t count, int threads, const std::function<std::string(size_t)>& task);

}  // namespace qpatch::tools

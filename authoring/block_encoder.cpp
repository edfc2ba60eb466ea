#include "authoring/block_encoder.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "authoring/lzma_encoder.h"

namespace qpatch::tools {
namespace {

// Access rules: every field but jobs, level and window is guarded by mutex.
// Workers take the next job while it lies inside the window past
// `consumed`, and store its block in `blocks`; the calling thread takes the
// blocks in order and moves `consumed` on.
struct Shared {
  std::span<const BlockJob> jobs;
  int level;
  size_t window;
  std::mutex mutex;
  std::condition_variable changed;
  size_t next = 0;
  size_t consumed = 0;
  bool stop = false;
  std::string error;
  size_t errorIndex = SIZE_MAX;
  std::vector<std::vector<uint8_t>> blocks;
  std::vector<char> ready;
};

// The encoder writes into scratch, sized for the worst case (a little over
// the block); the block handed on is a copy of exactly its size, so that the
// blocks waiting in the window hold only their compressed bytes.
std::string MakeBlock(const BlockJob& job, int level, std::vector<uint8_t>& input,
                      std::vector<uint8_t>& scratch, std::vector<uint8_t>& out) {
  InputFile file;
  if (!file.Open(*job.file)) return PathToUtf8(*job.file) + ": cannot be opened (" + std::strerror(errno) + ")";
  input.resize(job.length);
  if (file.ReadAt(job.offset, input) != job.length) {
    return PathToUtf8(*job.file) + ": changed while it was being read (it is shorter now)";
  }
  if (!EncodeLzmaBlock(input, job.dictionarySize, level, scratch)) {
    return PathToUtf8(*job.file) + ": the LZMA encoder failed (out of memory?)";
  }
  out.assign(scratch.begin(), scratch.end());
  return "";
}

void Work(Shared& shared) {
  std::vector<uint8_t> input, scratch;
  for (;;) {
    size_t index;
    {
      std::unique_lock lock(shared.mutex);
      shared.changed.wait(lock, [&] {
        return shared.stop || shared.next >= shared.jobs.size() ||
               shared.next < shared.consumed + shared.window;
      });
      if (shared.stop || shared.next >= shared.jobs.size()) return;
      index = shared.next++;
    }
    std::vector<uint8_t> block;
    std::string error = MakeBlock(shared.jobs[index], shared.level, input, scratch, block);
    std::lock_guard lock(shared.mutex);
    if (!error.empty()) {
      // The first failing block in job order is the one reported, so the
      // message does not depend on the threads' timing.
      if (index < shared.errorIndex) {
        shared.errorIndex = index;
        shared.error = std::move(error);
      }
    } else {
      shared.blocks[index] = std::move(block);
    }
    shared.ready[index] = 1;
    shared.changed.notify_all();
  }
}

}  // namespace

std::string CompressBlocks(
    std::span<const BlockJob> jobs, int threads, int level,
    const std::function<bool(size_t index, std::vector<uint8_t>& block)>& consume) {
  if (jobs.empty()) return "";
  Shared shared;
  shared.jobs = jobs;
  shared.level = level;
  const size_t workers = std::clamp<size_t>(static_cast<size_t>(std::max(threads, 1)), 1, jobs.size());
  shared.window = 2 * workers;
  shared.blocks.resize(jobs.size());
  shared.ready.assign(jobs.size(), 0);

  std::vector<std::thread> pool;
  for (size_t i = 0; i < workers; ++i) pool.emplace_back(Work, std::ref(shared));

  std::string error;
  for (size_t index = 0; index < jobs.size(); ++index) {
    std::vector<uint8_t> block;
    {
      std::unique_lock lock(shared.mutex);
      shared.changed.wait(lock, [&] { return shared.ready[index] != 0; });
      if (shared.errorIndex <= index) {
        error = shared.error;
        break;
      }
      block = std::move(shared.blocks[index]);
      shared.consumed = index + 1;
      shared.changed.notify_all();
    }
    if (!consume(index, block)) break;
  }
  {
    std::lock_guard lock(shared.mutex);
    shared.stop = true;
    shared.changed.notify_all();
  }
  for (std::thread& worker : pool) worker.join();
  return error;
}

}  // namespace qpatch::tools

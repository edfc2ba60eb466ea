#include "authoring/builder/block_encoder.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "authoring/builder/lzma_encoder.h"
#include "authoring/system/work_pool.h"

namespace qpatch::authoring {
namespace {

// The encoder writes into scratch, sized for the worst case (a little over
// the block); the block handed on is a copy of exactly its size, so that the
// blocks waiting in the window hold only their compressed bytes.
Problem MakeBlock(const BlockJob& job, const LzmaSettings& settings, std::vector<uint8_t>& input,
                  std::vector<uint8_t>& scratch, std::vector<uint8_t>& out) {
  InputFile file;
  if (!file.Open(*job.file)) {
    return Problem(ProblemCode::kCannotOpen, Side::kNone, PathToUtf8(*job.file), {}, {}, ErrnoText(errno));
  }
  input.resize(job.length);
  if (file.ReadAt(job.offset, input) != job.length) {
    return Problem(ProblemCode::kShorterWhileRead, Side::kNone, PathToUtf8(*job.file));
  }
  if (!EncodeLzmaBlock(input, job.dictionarySize, settings, scratch)) {
    return Problem(ProblemCode::kEncoderFailed, Side::kNone, PathToUtf8(*job.file));
  }
  out.assign(scratch.begin(), scratch.end());
  return {};
}

}  // namespace

BlockJobs::BlockJobs(std::span<const BlockJob> jobs) : jobs_(jobs.begin(), jobs.end()), closed_(true) {}

void BlockJobs::Add(const BlockJob& job) {
  std::lock_guard lock(mutex_);
  if (closed_) return;
  jobs_.push_back(job);
  added_.notify_all();
}

void BlockJobs::Close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  added_.notify_all();
}

bool BlockJobs::Wait(size_t index, BlockJob& job) {
  std::unique_lock lock(mutex_);
  added_.wait(lock, [&] { return closed_ || index < jobs_.size(); });
  if (index >= jobs_.size()) return false;
  job = jobs_[index];
  return true;
}

Problem CompressBlocks(BlockJobs& jobs, Jobs threads, int level,
                       const std::function<bool(size_t index, std::vector<uint8_t>& block)>& consume) {
  const std::span<const LzmaSettings> settings = LevelSettings(level);
  if (settings.empty()) {
    jobs.Close();
    return Problem(ProblemCode::kNoSuchLevel, Side::kNone, {}, std::to_string(level), std::to_string(kMaxLzmaLevel));
  }
  // Every setting of a block is a job of its own, so that a few blocks tried
  // several ways still keep every worker busy: job u encodes block
  // u / tries with setting u % tries. The count is open: the run ends at the
  // first job past the closed list.
  const size_t tries = settings.size();
  const auto workers = static_cast<size_t>(threads.threads());
  struct Scratch {
    std::vector<uint8_t> input, encoded;
  };
  std::vector<Scratch> scratch(workers);
  // Two jobs per worker keep every worker busy while the consumer writes
  // one; a finished block waits in its slot, job modulo the window.
  const size_t window = 2 * workers;
  std::vector<std::vector<uint8_t>> blocks(window);
  std::vector<uint8_t> smallest;
  Problem error = RunOrdered(
      SIZE_MAX, {static_cast<int>(workers), window},
      [&](size_t unit, size_t worker) {
        BlockJob job;
        if (!jobs.Wait(unit / tries, job)) return Problem();
        Scratch& s = scratch[worker];
        Problem failed = MakeBlock(job, settings[unit % tries], s.input, s.encoded, blocks[unit % window]);
        // No job after a failing one is consumed; the workers waiting for
        // more must be let go.
        if (!failed.empty()) jobs.Close();
        return failed;
      },
      [&](size_t unit) {
        BlockJob job;
        if (!jobs.Wait(unit / tries, job)) return false;
        std::vector<uint8_t>& block = blocks[unit % window];
        // Ties go to the earlier setting: the choice depends on the bytes
        // alone, never on which job finished first.
        if (unit % tries == 0 || block.size() < smallest.size()) smallest.swap(block);
        block.clear();
        if (unit % tries + 1 < tries) return true;
        if (consume(unit / tries, smallest)) return true;
        jobs.Close();
        return false;
      });
  jobs.Close();
  return error;
}

Problem CompressBlocks(std::span<const BlockJob> jobs, Jobs threads, int level,
                       const std::function<bool(size_t index, std::vector<uint8_t>& block)>& consume) {
  BlockJobs list(jobs);
  return CompressBlocks(list, threads, level, consume);
}

}  // namespace qpatch::authoring

#include "authoring/block_encoder.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "authoring/lzma_encoder.h"
#include "authoring/work_pool.h"

namespace qpatch::authoring {
namespace {

// The encoder writes into scratch, sized for the worst case (a little over
// the block); the block handed on is a copy of exactly its size, so that the
// blocks waiting in the window hold only their compressed bytes.
std::string MakeBlock(const BlockJob& job, const LzmaSettings& settings, std::vector<uint8_t>& input,
                      std::vector<uint8_t>& scratch, std::vector<uint8_t>& out) {
  InputFile file;
  if (!file.Open(*job.file)) return PathToUtf8(*job.file) + ": cannot be opened (" + std::strerror(errno) + ")";
  input.resize(job.length);
  if (file.ReadAt(job.offset, input) != job.length) {
    return PathToUtf8(*job.file) + ": changed while it was being read (it is shorter now)";
  }
  if (!EncodeLzmaBlock(input, job.dictionarySize, settings, scratch)) {
    return PathToUtf8(*job.file) + ": the LZMA encoder failed (out of memory?)";
  }
  out.assign(scratch.begin(), scratch.end());
  return "";
}

}  // namespace

std::string CompressBlocks(
    std::span<const BlockJob> jobs, int threads, int level,
    const std::function<bool(size_t index, std::vector<uint8_t>& block)>& consume) {
  const std::span<const LzmaSettings> settings = LevelSettings(level);
  if (settings.empty()) {
    return "no LZMA level " + std::to_string(level) + " (0 to " + std::to_string(kMaxLzmaLevel) + ")";
  }
  if (jobs.empty()) return "";
  // Every setting of a block is a job of its own, so that a few blocks tried
  // several ways still keep every worker busy: job u encodes block
  // u / tries with setting u % tries.
  const size_t tries = settings.size();
  const size_t count = jobs.size() * tries;
  const size_t workers = std::clamp<size_t>(static_cast<size_t>(std::max(threads, 1)), 1, count);
  struct Scratch {
    std::vector<uint8_t> input, encoded;
  };
  std::vector<Scratch> scratch(workers);
  // Two jobs per worker keep every worker busy while the consumer writes
  // one; a finished block waits in its slot, job modulo the window.
  const size_t window = 2 * workers;
  std::vector<std::vector<uint8_t>> blocks(window);
  std::vector<uint8_t> smallest;
  return ProblemText(RunOrdered(
      count, {static_cast<int>(workers), window},
      [&](size_t unit, size_t worker) {
        Scratch& s = scratch[worker];
        return MakeBlock(jobs[unit / tries], settings[unit % tries], s.input, s.encoded,
                         blocks[unit % window]);
      },
      [&](size_t unit) {
        std::vector<uint8_t>& block = blocks[unit % window];
        // Ties go to the earlier setting: the choice depends on the bytes
        // alone, never on which job finished first.
        if (unit % tries == 0 || block.size() < smallest.size()) smallest.swap(block);
        block.clear();
        if (unit % tries + 1 < tries) return true;
        return consume(unit / tries, smallest);
      }));
}

}  // namespace qpatch::authoring

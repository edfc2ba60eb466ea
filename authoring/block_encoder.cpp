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

}  // namespace

std::string CompressBlocks(
    std::span<const BlockJob> jobs, int threads, int level,
    const std::function<bool(size_t index, std::vector<uint8_t>& block)>& consume) {
  if (jobs.empty()) return "";
  const size_t workers = std::clamp<size_t>(static_cast<size_t>(std::max(threads, 1)), 1, jobs.size());
  struct Scratch {
    std::vector<uint8_t> input, encoded;
  };
  std::vector<Scratch> scratch(workers);
  // Two blocks per worker keep every worker busy while the consumer writes
  // one; a finished block waits in its slot, index modulo the window.
  const size_t window = 2 * workers;
  std::vector<std::vector<uint8_t>> blocks(window);
  return RunOrdered(
      jobs.size(), {static_cast<int>(workers), window},
      [&](size_t index, size_t worker) {
        Scratch& s = scratch[worker];
        return MakeBlock(jobs[index], level, s.input, s.encoded, blocks[index % window]);
      },
      [&](size_t index) {
        std::vector<uint8_t> block = std::move(blocks[index % window]);
        blocks[index % window].clear();
        return consume(index, block);
      });
}

}  // namespace qpatch::authoring

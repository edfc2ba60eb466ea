// Compresses blocks of files on several threads and hands the compressed
// blocks back in order. Blocks are independent, and so are the ways one
// block is tried, so the bytes never depend on the number of threads.
// Threading: the workers only read their block's file and encode; consume
// runs on the calling thread, one block at a time; BlockJobs is shared by
// both under its own lock.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "authoring/system/file_io.h"
#include "authoring/system/jobs.h"
#include "authoring/system/problem.h"

namespace qpatch::authoring {

struct BlockJob {
  const fs::path* file;     // read by the worker; must outlive the call
  uint64_t offset;          // first byte of the block in the file
  uint32_t length;          // bytes of the block, at least 1
  uint32_t dictionarySize;  // see BlockDictionarySize
};

// The jobs of one CompressBlocks run, which may grow while it runs, so that
// jobs that depend on blocks already made join the same run and no worker
// waits for a run's last blocks. consume may Add jobs; it must Add one or
// Close the list before it returns for the last job added, for with one
// thread nobody else would.
class BlockJobs {
 public:
  BlockJobs() = default;
  explicit BlockJobs(std::span<const BlockJob> jobs);  // closed
  void Add(const BlockJob& job);
  void Close();
  // Job index, waiting until it is added; false once the list is closed
  // without it.
  bool Wait(size_t index, BlockJob& job);

 private:
  std::mutex mutex_;
  std::condition_variable added_;
  std::vector<BlockJob> jobs_;
  bool closed_ = false;
};

// Calls consume(index, block) for every job, in order, with the compressed
// block (5 property bytes and LZMA data; consume may take it): the smallest
// of the blocks that the settings of level (LevelSettings) make, the first
// of them on a tie. At most about 2 x threads encoded blocks wait or are in
// work beyond the ones consume needs next, so memory stays bounded whatever
// the files' sizes. consume returning false ends the run early, which is no
// failure. No problem on success, else why a block could not be made,
// naming its file (it cannot be opened, reads short because it changed, or
// the encoder fails), or that level is not one.
// The list is closed when the call returns.
[[nodiscard]] Problem CompressBlocks(
    BlockJobs& jobs, Jobs threads, int level,
    const std::function<bool(size_t index, std::vector<uint8_t>& block)>& consume);
[[nodiscard]] Problem CompressBlocks(
    std::span<const BlockJob> jobs, Jobs threads, int level,
    const std::function<bool(size_t index, std::vector<uint8_t>& block)>& consume);

}  // namespace qpatch::authoring

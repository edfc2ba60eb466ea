// Compresses blocks of files on several threads and hands the compressed
// blocks back in order. Blocks are independent, and so are the ways one
// block is tried, so the bytes never depend on the number of threads.
// Threading: the workers only read their block's file and encode; consume
// runs on the calling thread, one block at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "authoring/file_io.h"

namespace qpatch::authoring {

struct BlockJob {
  const fs::path* file;     // read by the worker; must outlive the call
  uint64_t offset;          // first byte of the block in the file
  uint32_t length;          // bytes of the block, at least 1
  uint32_t dictionarySize;  // see BlockDictionarySize
};

// Calls consume(index, block) for every job, in order, with the compressed
// block (5 property bytes and LZMA data; consume may take it): the smallest
// of the blocks that the settings of level (LevelSettings) make, the first
// of them on a tie. At most about 2 x threads encoded blocks wait or are in
// work beyond the ones consume needs next, so memory stays bounded whatever
// the files' sizes. consume returning false ends the run early, which is no
// failure. An empty string on success, else why a block could not be made,
// naming its file (it cannot be opened, reads short because it changed, or
// the encoder fails), or that level is not one.
[[nodiscard]] std::string CompressBlocks(
    std::span<const BlockJob> jobs, int threads, int level,
    const std::function<bool(size_t index, std::vector<uint8_t>& block)>& consume);

}  // namespace qpatch::authoring

// The benchmark's payload: a deterministic stand-in for the installer's
// patch, of the same shape (whole files first, then in-place records into
// package archives), encoded with the LZMA SDK encoder so that every build,
// native or Windows, can make it for itself. Everything comes from fixed
// seeds and integer arithmetic, so every platform makes the same bytes.
// Threading: GeneratePayload encodes on worker threads of its own; the other
// functions are pure and may be called from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace qpatch::bench {

using Bytes = std::vector<uint8_t>;

inline constexpr uint32_t kBlockSize = 524288;  // uncompressed bytes per block of every image

enum class Content {
  kExecutable,      // machine-code-like: opcodes, displacements, padding, string tables
  kText,            // scripts and string tables: words, numbers, markup
  kIncompressible,  // already compressed media
};

struct WholeFileSpec {
  const char16_t* name;  // record name, "/" between components
  Content content;
  uint32_t size;         // decoded bytes
  uint32_t seed;
};

struct ArchiveSpec {
  const char16_t* name;  // an existing file that in-place records patch
  uint32_t size;         // bytes the benchmark gives it before a run
  uint32_t seed;         // of its original contents
};

struct PayloadShape {
  const char* name;  // names the cache file: "full" or "small"
  std::span<const WholeFileSpec> files;
  std::span<const ArchiveSpec> archives;
  uint32_t inPlaceRecords;
  uint32_t largestInPlace;  // upper end of the in-place size distribution
  // Exact size of the blob: the in-place sizes are scaled to fill what the
  // whole files leave. 0: the sizes stay as drawn.
  uint32_t storedTarget;
};

// About 73 MB stored: 25 whole files and 1,324 in-place records into three
// archives of 64 MiB and more.
const PayloadShape& FullShape();
// The same kinds of record in a few MB, for a run of a few seconds.
const PayloadShape& SmallShape();

// The decoded contents of a whole file.
Bytes FileContent(const WholeFileSpec& file);
// The contents of an archive before the patch, size bytes from its seed.
Bytes ArchiveContent(const ArchiveSpec& archive);

// The payload blob of shape, its images encoded on threads worker threads.
// Throws std::runtime_error when the encoder fails or the shape cannot meet
// its stored target.
Bytes GeneratePayload(const PayloadShape& shape, unsigned threads);

// The blob from the cache file in folder when one is there, else generated
// and stored there. cached tells which happened.
Bytes LoadOrGeneratePayload(const PayloadShape& shape, const std::filesystem::path& folder,
                            unsigned threads, bool* cached);

}  // namespace qpatch::bench

// The benchmark's payload: a deterministic stand-in for the installer's
// patch, of the same shape (whole files first, then in-place records into
// package archives), encoded with the LZMA SDK encoder so that every build,
// native or Windows, can make it for itself. Everything comes from fixed
// seeds and integer arithmetic, so every platform makes the same bytes.
// Threading: GeneratePayload encodes on worker threads of its own; the other
// functions are pure and may be called from any thread.
#pragma once

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace qpatch::bench {

using Bytes = std::vector<uint8_t>;

// splitmix64: the same sequence on every platform and compiler.
class Rng {
 public:
  explicit Rng(uint64_t seed) : state_(seed * 0x9E3779B97F4A7C15ull + 0x2545F4914F6CDD1Dull) {}
  uint64_t Next() {
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // n is below 2^32.
  uint32_t Below(uint64_t n) { return static_cast<uint32_t>(Next() % n); }
  // Small values far more often than large ones, as symbol frequencies are.
  uint32_t Skewed(uint64_t n) {
    uint32_t bits = 0;
    while ((uint64_t{2} << bits) <= n) ++bits;
    const uint64_t range = uint64_t{1} << Below(bits + 1);
    return Below(std::min(range, n));
  }

 private:
  uint64_t state_;
};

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
// The full shape's 25 whole files and 1,324 in-place records of the sizes
// drawn, scattered over three archives of 64 MiB (192 MiB): a real
// update's share of changed archive bytes.
const PayloadShape& RealShape();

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

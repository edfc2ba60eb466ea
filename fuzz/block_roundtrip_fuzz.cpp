// Fuzz target: a file through the block encoder of qpatch build
// (CompressBlocks, with the dictionary sizes build uses) and back through
// the installer's BlockStream.
//
// Oracle:
// - CompressBlocks succeeds, and every block starts with the property byte
//   of one of its level's settings and the dictionary size it was asked for.
// - The image (header, table, blocks, written by format/image_header.h as
//   build writes it) opens, Stat
//   reports the file's size, and reading it in 4096-byte pieces, as the
//   applier does, gives back exactly the file, after which a read gives 0.
// - Every allocation of the block stream is freed with its size.
//
// Accepted: always, once the oracle holds (what is encoded must decode).
//
// Input: byte 0 picks the block size (4096 << (byte % 8), up to the 512 KiB
// that build uses; smaller blocks would ask for a dictionary below the
// 4096 bytes LZMA encoders take), byte 1 the LZMA
// level (byte % 10) and the threads (1 + byte / 10 % 3); the rest is the
// file.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include "authoring/builder/block_encoder.h"
#include "authoring/builder/lzma_encoder.h"
#include "format/image_header.h"
#include "format/little_endian.h"
#include "fuzz/fuzz_alloc.h"
#include "fuzz/outcome.h"
#include "fuzz/scratch_file.h"
#include "stream/block_stream.h"
#include "stream/memory_stream.h"
#include "stream/stream.h"

namespace qpatch::fuzz {
namespace {

namespace fs = std::filesystem;

constexpr uint32_t kPiece = 4096;

}  // namespace
}  // namespace qpatch::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qpatch;
  using namespace qpatch::fuzz;
  using namespace qpatch::authoring;
  if (size < 2) return ReportOutcome(false);
  static ScratchFile scratch("qpatch-fuzz-blocks-", "");
  const uint32_t blockSize = 4096u << (data[0] % 8);
  const int level = data[1] % 10;
  const int threads = 1 + data[1] / 10 % 3;
  const uint8_t* file = data + 2;
  const uint64_t fileSize = size - 2;
  {
    std::ofstream out(scratch.path(), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(file), static_cast<std::streamsize>(fileSize));
    Check(static_cast<bool>(out.flush()), "the scratch file cannot be written");
  }

  const fs::path& path = scratch.path();
  const uint32_t dictionary = BlockDictionarySize(fileSize, blockSize);
  std::vector<BlockJob> jobs;
  for (uint64_t at = 0; at < fileSize; at += blockSize) {
    jobs.push_back({&path, at, static_cast<uint32_t>(std::min<uint64_t>(blockSize, fileSize - at)),
                    dictionary});
  }
  std::vector<std::vector<uint8_t>> blocks;
  const Problem error = CompressBlocks(jobs, Jobs(threads), level, [&](size_t, std::vector<uint8_t>& block) {
    blocks.push_back(std::move(block));
    return true;
  });
  Check(error.empty() && blocks.size() == jobs.size(), "the encoder failed");

  // The layout of a whole-file record's image, as build writes it.
  std::vector<uint8_t> image;
  AppendImageHeader(image, fileSize, blockSize);
  for (const auto& block : blocks) {
    const auto settings = LevelSettings(level);
    Check(block.size() >= kBlockPropsBytes &&
              std::ranges::any_of(settings, [&](const LzmaSettings& s) { return s.PropertyByte() == block[0]; }) &&
              LoadLe32(block.data() + 1) == dictionary,
          "a block does not start with its properties");
    AppendImageTableEntry(image, static_cast<uint32_t>(block.size()));
  }
  for (const auto& block : blocks) image.insert(image.end(), block.begin(), block.end());
  Check(image.size() <= UINT32_MAX, "an image too large for a record");

  {
    FuzzAllocHooks hooks(UINT64_MAX, UINT64_MAX);
    Stream* memory = OpenMemoryStream(image.data(), static_cast<uint32_t>(image.size()));
    Check(memory != nullptr, "the memory stream did not open");
    Stream* stream = OpenBlockStream(memory);
    Check(stream != nullptr, "the encoded image did not open");
    uint64_t statSize = 0;
    Check(StreamStat(stream, &statSize, nullptr) == 1 && statSize == fileSize,
          "Stat disagrees with the file's size");
    std::vector<uint8_t> piece(kPiece);
    for (uint64_t at = 0; at < fileSize;) {
      const uint32_t n = StreamRead(stream, piece.data(), kPiece);
      Check(n == std::min<uint64_t>(kPiece, fileSize - at), "a read came back short");
      Check(std::memcmp(piece.data(), file + at, n) == 0, "the decoded bytes differ from the file");
      at += n;
    }
    Check(StreamRead(stream, piece.data(), kPiece) == 0, "a read past the end returned bytes");
    StreamRelease(stream);
  }
  return ReportOutcome(true);
}

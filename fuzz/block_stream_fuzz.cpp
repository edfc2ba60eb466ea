// Fuzz target: a BlockStream opened over arbitrary bytes, then driven by a
// script of seeks and reads taken from the input.
//
// Oracle:
// - The open fails exactly when the header or the table is cut short, the
//   block size is 0, the size is more than the bytes after the table can
//   decode to, the block count or the allocation does not fit in 32 bits,
//   or an allocation was refused; otherwise Stat reports the header's size.
// - Every Seek lands where plain arithmetic says, or returns -1 and moves
//   nothing; every Read returns 0 or exactly min(count, size - position).
// - Each block is also decoded once on its own, straight from the input with
//   the same LZMA call the format prescribes (output up to the block's share
//   of the file: bytes past it are ignored, damaged or not). A Read that succeeds delivers
//   exactly those bytes and touches only blocks that decode; a Read that
//   fails touches a block that does not, or follows a refused allocation.
//   No block that decodes on its own is one the walk holds to claim more
//   than its bytes can yield.
// - No allocation is larger than the input plus ImageReadBound (the cache,
//   at most the file's size, and the decoder's state for the blocks that
//   fit), and every block is freed with its size.
//
// Accepted: the image opens and every read of the script succeeds.
//
// Input: byte 0 picks an allocation to refuse (0: none), byte 1 the number
// of 5-byte script steps that follow, then the image itself.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

#include "LzmaDec.h"
#include "format/image_header.h"
#include "fuzz/fuzz_alloc.h"
#include "fuzz/outcome.h"
#include "fuzz/record_bounds.h"
#include "stream/block_stream.h"
#include "stream/memory_stream.h"
#include "stream/stream.h"

namespace qpatch::fuzz {
namespace {

constexpr uint32_t kStepBytes = 5;
constexpr uint64_t kHeapLimit = 16u << 20;
// Images this large are driven without the reference decode.
constexpr uint64_t kReferenceLimit = 4u << 20;
constexpr uint32_t kLargestReadBuffer = 16u << 20;

void* PlainAllocate(void*, size_t size) { return std::malloc(size); }
void PlainFree(void*, void* address) { std::free(address); }
ISzAlloc gPlainAlloc = {PlainAllocate, PlainFree};

struct Header {
  uint64_t size = 0;
  uint32_t blockSize = 0;
  uint64_t blockCount = 0;
  bool opens = false;  // header, table and allocation size all acceptable
};

Header ReadHeader(std::span<const uint8_t> image) {
  Header h;
  ImageHeader decoded;
  const int result = DecodeImageHead(image.data(), image.size(), &decoded);
  h.size = decoded.size;
  h.blockSize = decoded.blockSize;
  h.blockCount = decoded.blockCount;
  h.opens = result == IMAGE_OK;
  return h;
}

// Each block decoded on its own: its bytes, or nothing when it does not
// decode to its share.
struct Reference {
  std::vector<uint8_t> bytes;   // the whole file, valid where good[k]
  std::vector<bool> good;
};

std::optional<Reference> DecodeReference(std::span<const uint8_t> image, const Header& h) {
  if (!h.opens || h.size > kReferenceLimit || h.blockSize > kReferenceLimit) return std::nullopt;
  Reference ref;
  ref.bytes.resize(static_cast<size_t>(h.size));
  ref.good.resize(static_cast<size_t>(h.blockCount));
  std::vector<uint8_t> scratch(h.blockSize);
  const ImageHeader header{h.size, h.blockSize, h.blockCount};
  ImageWalker walk(header, image.data(), image.size());
  while (!walk.AtEnd()) {
    ImageBlock b;
    const int fault = walk.Next(&b);
    if (fault == IMAGE_SHORT_BLOCK || fault == IMAGE_CUT_BLOCKS) continue;
    const uint8_t* block = image.data() + b.offset;
    SizeT produced = b.length;
    SizeT consumed = b.compressedSize - LZMA_PROPS_SIZE;
    ELzmaStatus status;
    LzmaDecode(scratch.data(), &produced, block + LZMA_PROPS_SIZE, &consumed, block,
               LZMA_PROPS_SIZE, LZMA_FINISH_ANY, &status, &gPlainAlloc);
    if (produced < b.length) continue;
    Check(fault != IMAGE_SIZE_BEYOND_BYTES,
          "a block decoded to more than its bytes can yield by kMaxDecodedPerCompressedByte");
    std::memcpy(ref.bytes.data() + b.start, scratch.data(), static_cast<size_t>(b.length));
    ref.good[b.index] = true;
  }
  return ref;
}

// One script step: a read, or a seek from one of the three origins (or a
// bad origin), with offsets scaled up to reach the 64-bit edges. False when
// a read of at least one byte failed.
bool RunStep(Stream* s, const uint8_t* step, const Header& h, const std::optional<Reference>& ref,
             const FuzzAllocHooks& hooks, int64_t& position) {
  const uint8_t op = step[0];
  const uint32_t arg = LoadLe32(step + 1);
  if ((op & 3) == 0) {
    const uint32_t count = (op & 4) != 0 ? arg : arg & 0xFFFF;
    const auto left = static_cast<uint64_t>(static_cast<int64_t>(h.size) - position);
    const auto n = static_cast<uint32_t>(std::min<uint64_t>(count, left));
    if (n > kLargestReadBuffer) return true;
    std::vector<uint8_t> buffer(n);  // exactly n: a write past it is caught
    // The blocks that hold the bytes asked for.
    const auto start = static_cast<uint64_t>(position);
    const uint64_t first = start / h.blockSize;
    const uint64_t last = n == 0 ? first : (start + n - 1) / h.blockSize;
    const uint32_t got = StreamRead(s, buffer.data(), count);
    if (got == 0) {
      if (n == 0) return true;
      if (!ref) return false;
      bool anyBad = hooks.refused();
      for (uint64_t k = first; k <= last; ++k) {
        anyBad = anyBad || !ref->good[k];
      }
      Check(anyBad, "a read of decodable blocks failed");
      return false;
    }
    Check(got == n, "a read returned neither 0 nor the bytes left in range");
    if (ref) {
      for (uint64_t k = first; k <= last; ++k) {
        Check(ref->good[k], "a read succeeded over a block that does not decode");
      }
      Check(std::memcmp(buffer.data(), ref->bytes.data() + position, n) == 0,
            "a read delivered other bytes than the block's own decode");
    }
    position += n;
    return true;
  }
  const int origin = (op & 0x80) != 0 ? 3 + (op >> 4 & 3) : (op & 3) - 1;
  const int shift = 16 * (op >> 2 & 3);
  const auto offset =
      static_cast<int64_t>(static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(arg)))
                           << shift);
  __extension__ typedef __int128 Wide;
  Wide target = offset;
  if (origin == ORIGIN_CURRENT) target += position;
  if (origin == ORIGIN_END) target += static_cast<int64_t>(h.size);
  const bool valid = origin <= ORIGIN_END && target >= 0 && target <= static_cast<Wide>(h.size);
  const int64_t got = StreamSeek(s, offset, origin);
  if (!valid) {
    Check(got == -1, "an impossible seek did not fail");
  } else {
    Check(got == static_cast<int64_t>(target), "a seek landed elsewhere");
    position = got;
  }
  Check(StreamSeek(s, 0, ORIGIN_CURRENT) == position, "the position moved on its own");
  return true;
}

}  // namespace
}  // namespace qpatch::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qpatch;
  using namespace qpatch::fuzz;
  if (size < 2 || size > UINT32_MAX) return ReportOutcome(false);
  const uint8_t failAt = data[0];
  const size_t steps = std::min<size_t>(data[1], (size - 2) / kStepBytes);
  const uint8_t* script = data + 2;
  const std::span<const uint8_t> image(script + steps * kStepBytes,
                                       size - 2 - steps * kStepBytes);

  const Header h = ReadHeader(image);
  const std::optional<Reference> ref = DecodeReference(image, h);
  const uint64_t bound = sizeof(BlockStream) + image.size() + ImageReadBound(image.data(), image.size());
  FuzzAllocHooks hooks(bound, kHeapLimit, failAt);

  Stream* memory = OpenMemoryStream(image.data(), static_cast<uint32_t>(image.size()));
  if (memory == nullptr) return ReportOutcome(false);
  Stream* s = OpenBlockStream(memory);
  if (s == nullptr) {
    Check(!h.opens || hooks.refused(), "an image with a whole header and table did not open");
    StreamRelease(memory);
    return ReportOutcome(false);
  }
  Check(h.opens, "an image with a bad header or a cut table opened");
  uint64_t statSize = 0;
  int64_t mtime = -1;
  Check(StreamStat(s, &statSize, &mtime) == 1 && statSize == h.size && mtime == 0,
        "Stat disagrees with the header");
  Check(StreamWrite(s, data, 1) == 0, "a read-only stream took a write");

  int64_t position = 0;
  bool readsOk = true;
  for (size_t i = 0; i < steps; ++i) {
    readsOk = RunStep(s, script + i * kStepBytes, h, ref, hooks, position) && readsOk;
  }
  StreamRelease(s);  // releases the memory stream with it
  return ReportOutcome(readsOk && !hooks.refused());
}

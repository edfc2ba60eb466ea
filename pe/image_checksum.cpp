#include "pe/image_checksum.h"

#include <algorithm>
#include <cstring>

namespace qpatch::pe {
namespace {

constexpr uint64_t kFieldSize = 4;
constexpr uint64_t kPeOffsetAt = 0x3C;
constexpr uint64_t kOptionalHeaderFromSignature = 4 + 20;
constexpr uint64_t kChecksumInOptionalHeader = 64;

uint32_t Get32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

}  // namespace

void ChecksumSum::Add(std::span<const uint8_t> bytes) {
  const uint8_t* p = bytes.data();
  size_t n = bytes.size();
  while (n > 0) {
    size_t k = n;
    if (length_ >= field_ && length_ < field_ + kFieldSize) {
      k = static_cast<size_t>(std::min<uint64_t>(n, field_ + kFieldSize - length_));
      length_ += k;  // the field itself counts as zeros
    } else {
      if (length_ < field_) k = static_cast<size_t>(std::min<uint64_t>(n, field_ - length_));
      Sum(p, k);
    }
    p += k;
    n -= k;
  }
}

uint32_t ChecksumSum::Value() const {
  uint64_t sum = sum_;
  while (sum > 0xFFFF) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint32_t>(sum + length_);
}

// The carries are folded once, in Value: an end-around-carry sum does not
// depend on when they are folded, and as 2^16 is 1 modulo 0xFFFF a 32-bit
// word adds what its two 16-bit halves add. A byte at an odd file offset is
// the high half of its word.
void ChecksumSum::Sum(const uint8_t* p, size_t n) {
  if (n > 0 && (length_ & 1)) {
    sum_ += uint64_t{*p++} << 8;
    --n;
    ++length_;
  }
  length_ += n;
  uint64_t a = 0, b = 0;  // two lanes; neither can overflow below 2^32 words
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint32_t x, y;
    std::memcpy(&x, p + i, 4);
    std::memcpy(&y, p + i + 4, 4);
    a += x;
    b += y;
  }
  for (; i + 2 <= n; i += 2) a += uint32_t{p[i]} | uint32_t{p[i + 1]} << 8;
  if (i < n) a += p[i];
  sum_ += a + b;
}

bool FindChecksumField(std::span<const uint8_t> image, uint64_t* fieldOffset) {
  if (image.size() < kPeOffsetAt + 4 || image[0] != 'M' || image[1] != 'Z') return false;
  const uint64_t pe = Get32(image.data() + kPeOffsetAt);
  const uint64_t field = pe + kOptionalHeaderFromSignature + kChecksumInOptionalHeader;
  if (field + kFieldSize > image.size() || std::memcmp(image.data() + pe, "PE\0\0", 4) != 0) {
    return false;
  }
  *fieldOffset = field;
  return true;
}

uint32_t ComputeImageChecksum(std::span<const uint8_t> image, uint64_t fieldOffset) {
  ChecksumSum sum(fieldOffset);
  sum.Add(image);
  return sum.Value();
}

ChecksumState CheckImageChecksum(std::span<const uint8_t> image) {
  uint64_t field = 0;
  if (!FindChecksumField(image, &field)) return ChecksumState::kNotAnImage;
  const uint32_t stored = Get32(image.data() + field);
  if (stored == 0) return ChecksumState::kUnstamped;
  return ComputeImageChecksum(image, field) == stored ? ChecksumState::kMatches
                                                      : ChecksumState::kMismatch;
}

}  // namespace qpatch::pe

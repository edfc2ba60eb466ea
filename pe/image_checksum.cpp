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

// The end-around-carry sum as 16 bits; 0 only for 0.
uint64_t Fold16(uint64_t sum) {
  while (sum > 0xFFFF) sum = (sum & 0xFFFF) + (sum >> 16);
  return sum;
}

}  // namespace

void ChecksumSum::Add(std::span<const uint8_t> bytes) {
  const uint8_t* p = bytes.data();
  size_t n = bytes.size();
  while (n > 0) {
    size_t k = n;
    if (end_ >= field_ && end_ < field_ + kFieldSize) {
      k = static_cast<size_t>(std::min<uint64_t>(n, field_ + kFieldSize - end_));
      end_ += k;  // the field itself counts as zeros
    } else {
      if (end_ < field_) k = static_cast<size_t>(std::min<uint64_t>(n, field_ - end_));
      Sum(p, k);
    }
    p += k;
    n -= k;
  }
}

// The parts' sums add like any two words: each byte was already summed in
// the half of its word that its file offset gives it.
bool ChecksumSum::Join(const ChecksumSum& next) {
  if (next.start_ != end_ || next.field_ != field_) return false;
  sum_ = Fold16(sum_) + Fold16(next.sum_);
  end_ = next.end_;
  return true;
}

uint32_t ChecksumSum::Value() const { return static_cast<uint32_t>(Fold16(sum_) + end_); }

// The carries are folded once, in Value: an end-around-carry sum does not
// depend on when they are folded, and as 2^16 is 1 modulo 0xFFFF, so are
// 2^32 and 2^64: a 64-bit word adds what its four 16-bit words add, and a
// carry out of 64 bits adds 1. A byte at an odd file offset is the high
// half of its word.
void ChecksumSum::Sum(const uint8_t* p, size_t n) {
  if (n > 0 && (end_ & 1)) {
    sum_ += uint64_t{*p++} << 8;
    --n;
    ++end_;
  }
  end_ += n;
  // Two lanes, each with its carries counted apart, so that the adds of
  // one do not wait for the other.
  uint64_t a = 0, b = 0, carries = 0;
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    uint64_t x, y;
    std::memcpy(&x, p + i, 8);
    std::memcpy(&y, p + i + 8, 8);
    a += x;
    carries += a < x;
    b += y;
    carries += b < y;
  }
  for (; i + 2 <= n; i += 2) sum_ += uint32_t{p[i]} | uint32_t{p[i + 1]} << 8;
  if (i < n) sum_ += p[i];
  sum_ = Fold16(sum_) + Fold16(a) + Fold16(b) + carries;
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

ImageChecksum ReadImageChecksum(std::span<const uint8_t> image) { return ReadImageChecksum(image, {}); }

ImageChecksum ReadImageChecksum(std::span<const uint8_t> image,
                                const std::function<void(std::span<const uint8_t>)>& done) {
  uint64_t field = 0;
  if (!FindChecksumField(image, &field)) return {ChecksumState::kNotAnImage, 0, 0};
  const uint32_t stored = Get32(image.data() + field);
  ChecksumSum sum(field);
  for (size_t at = 0; at < image.size(); at += kChecksumPieceBytes) {
    const std::span<const uint8_t> piece = image.subspan(at, std::min(kChecksumPieceBytes, image.size() - at));
    sum.Add(piece);
    if (done) done(piece);
  }
  const uint32_t computed = sum.Value();
  if (stored == 0) return {ChecksumState::kUnstamped, stored, computed};
  return {computed == stored ? ChecksumState::kMatches : ChecksumState::kMismatch, stored, computed};
}

ChecksumState CheckImageChecksum(std::span<const uint8_t> image) {
  return ReadImageChecksum(image).state;
}

}  // namespace qpatch::pe

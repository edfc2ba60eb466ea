// The checksum of a PE image's optional header: the sum that
// MapFileAndCheckSumW computes, over bytes in memory (a mapped file, or the
// pieces of one being written). Pure, portable, no system calls; an object
// belongs to one thread, the functions keep no state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

namespace qpatch::pe {

// The 16-bit little-endian words of the file summed with end-around carry,
// the 4 bytes of the checksum field counted as zeros, plus the file's
// length. Bytes may come in pieces of any size; the sum depends only on the
// bytes and their order. A sum may also start at any offset of the file, so
// that parts of one file can be summed apart (on threads of their own) and
// joined in file order: a byte's place in its word and whether it lies in
// the field follow from its file offset alone.
class ChecksumSum {
 public:
  explicit ChecksumSum(uint64_t fieldOffset, uint64_t startOffset = 0)
      : field_(fieldOffset), start_(startOffset), end_(startOffset) {}

  void Add(std::span<const uint8_t> bytes);
  // Adds the sum of the part that follows this one: next must start where
  // this one ends, and have the same field. False (and nothing added)
  // otherwise.
  [[nodiscard]] bool Join(const ChecksumSum& next);
  // The file offset after the last byte added.
  [[nodiscard]] uint64_t end() const { return end_; }
  // The checksum of the bytes added so far, taken as the whole file: the
  // image's checksum for a sum that starts at 0 and has all of it.
  [[nodiscard]] uint32_t Value() const;

 private:
  void Sum(const uint8_t* p, size_t n);

  uint64_t field_;
  uint64_t start_;
  uint64_t end_;
  uint64_t sum_ = 0;
};

// File offset of the checksum field, or false when image is too short to
// hold one or is not a PE image (no "MZ", no "PE\0\0" signature, no
// optional header that reaches the field).
[[nodiscard]] bool FindChecksumField(std::span<const uint8_t> image, uint64_t* fieldOffset);

// The checksum of image as a whole file, the field at fieldOffset skipped.
[[nodiscard]] uint32_t ComputeImageChecksum(std::span<const uint8_t> image, uint64_t fieldOffset);

enum class ChecksumState {
  kMatches,     // the stored checksum is the sum of the image
  kUnstamped,   // the stored checksum is 0: the image was never stamped
  kMismatch,    // the image is not the one that was stamped
  kNotAnImage,  // no checksum field to compare with
};

struct ImageChecksum {
  ChecksumState state;
  uint32_t stored;    // the header's field; 0 for kNotAnImage
  uint32_t computed;  // the sum of image, also when unstamped; 0 for kNotAnImage
};

// What the checksum in image's own header says of image (the whole file),
// with both values.
[[nodiscard]] ImageChecksum ReadImageChecksum(std::span<const uint8_t> image);

// The same, summed in pieces of kChecksumPieceBytes in file order, each
// handed to done once it is summed (for a caller that lets a mapping's
// pages go as it goes).
inline constexpr size_t kChecksumPieceBytes = size_t{1} << 20;
[[nodiscard]] ImageChecksum ReadImageChecksum(std::span<const uint8_t> image,
                                              const std::function<void(std::span<const uint8_t>)>& done);

// ReadImageChecksum's state alone.
[[nodiscard]] ChecksumState CheckImageChecksum(std::span<const uint8_t> image);

}  // namespace qpatch::pe

// SHA-256 (FIPS 180-4) of the files qpatch build writes, so a publisher can
// publish their digests. In-tree because the Windows build links no crypto
// library. One object per digest; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string>

namespace qpatch::authoring {

class Sha256 {
 public:
  // The processor's SHA extensions are used where it has them, unless
  // allowAcceleration is false (for tests of the portable rounds).
  explicit Sha256(bool allowAcceleration = true);

  void Update(std::span<const uint8_t> data);
  // The digest of everything passed to Update; the object is spent afterwards.
  std::array<uint8_t, 32> Finish();
  // Finish as 64 lower-case hex digits.
  std::string FinishHex();
  // Whether this object uses the processor's SHA extensions.
  bool accelerated() const { return accelerated_; }

 private:
  void Compress(const uint8_t* block);
  void CompressBlocks(const uint8_t* data, size_t blocks);

  std::array<uint32_t, 8> state_;
  std::array<uint8_t, 64> pending_{};
  size_t pendingBytes_ = 0;
  uint64_t totalBytes_ = 0;
  bool accelerated_;
};

// The digest of bytes, as 64 lower-case hex digits. doneWith, when given,
// is handed each piece of bytes once it is hashed (so that a mapping's
// pages can be let go behind the hash).
std::string Sha256Hex(std::span<const uint8_t> bytes,
                      const std::function<void(std::span<const uint8_t>)>& doneWith = {});

}  // namespace qpatch::authoring

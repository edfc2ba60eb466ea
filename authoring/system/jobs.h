// The thread budget of one command: the -j the user gave, or every core,
// handed down to every pool the command runs, and each pool's own bound
// on it in one place. A plain value; any thread.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "patch/decode_ahead.h"

namespace qpatch::authoring {

class Jobs {
 public:
  // The most threads -j takes, in every command.
  static constexpr int kMost = 1024;
  // The image checksum's threads at most: a pass over the whole output,
  // which more threads than this only share the memory's bandwidth for.
  static constexpr size_t kChecksumMost = 8;

  // Every core of the machine.
  constexpr Jobs() = default;
  // given threads, at most kMost; 0 or less: every core.
  constexpr explicit Jobs(int given) : given_(std::min(given, kMost)) {}

  // The threads to run: at least 1.
  [[nodiscard]] int threads() const { return given_ > 0 ? given_ : static_cast<int>(MachineCores()); }
  // Decoder threads of a payload's blocks (DecodeAhead bounds them again).
  [[nodiscard]] uint32_t ForDecoders() const { return static_cast<uint32_t>(threads()); }
  // Threads for the image checksum over parts parts: at most one per part.
  [[nodiscard]] size_t ForChecksum(size_t parts) const {
    return std::min({parts, static_cast<size_t>(threads()), kChecksumMost});
  }
  // Threads for count independent tasks: no more than there are tasks.
  [[nodiscard]] size_t ForTasks(size_t count) const {
    return std::min(count, static_cast<size_t>(threads()));
  }

  bool operator==(const Jobs&) const = default;

 private:
  int given_ = 0;
};

}  // namespace qpatch::authoring

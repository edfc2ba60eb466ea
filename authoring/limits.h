// Every size limit of the publisher's side, each with where it comes from,
// so that build, pack, the judge and the encoders hold to the same numbers.
// Constants only; any thread.
#pragma once

#include <cstdint>

namespace qpatch::authoring {

// A payload's size is a 32-bit count wherever it is read (the record
// cursor, the mapping): a larger file is refused before it is mapped.
inline constexpr uint64_t kMaxPayloadSize = 0xFFFFFFFF;

// The most an installer carries: Windows maps an image only below 2 GiB,
// and the resource section (the stub's own few kilobytes included) must fit
// in it. Build splits payloads at the first and stops at the second; the
// judge (authoring/patch_check.h) refuses what passes either.
inline constexpr uint64_t kMaxInstallerPayloadBytes = 0x7FFF0000;  // one "QPATCH" resource
inline constexpr uint64_t kMaxInstallerPatchBytes = 0x7FFF0000;    // all of them together

inline constexpr uint64_t kMaxInPlaceRun = uint64_t{1} << 30;  // one in-place record's data

// The block sizes a build takes and the most one compressed block can take
// are the encoder's (IsBlockSize, CompressedBlockBound: lzma_encoder.h).

}  // namespace qpatch::authoring

// TraceStream: a parent stream for tests. It serves a byte vector, logs every
// Read and Seek, and can be told to misbehave (seeks that land elsewhere).
// The log lets a test see which compressed blocks were fetched and whether
// reads in order ever seek. Owned by whoever opened it (or the stream stacked
// on it); the vector must outlive it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "stream/stream.h"

namespace qpatch::testing {

struct TraceLog {
  struct Op {
    enum Kind { kRead, kSeek } kind;
    int64_t position;  // where a read started, or where a seek asked to go
    uint32_t count;    // bytes asked for by a read
  };
  std::vector<Op> ops;
  int releases = 0;
  bool seekLandsElsewhere = false;  // every Seek reports position + 1

  int Seeks() const;
  // Parent positions of the reads, in order, after the first skip reads.
  std::vector<int64_t> ReadPositions(size_t skip = 0) const;
};

// The stream reads from data; log gathers what happens.
Stream* OpenTraceStream(const std::vector<uint8_t>& data, TraceLog& log);

}  // namespace qpatch::testing

/*
 * Implements a read-only Stream over a caller's vector with a table of plain functions. Those that
 * need state turn the Stream pointer back into the TraceStream around it, and reads, moves and the
 * release are recorded in the caller's log. The log is borrowed like the vector, so it too must
 * outlive the stream.
 */
#include "tests/support/trace_stream.h"

#include <algorithm>
#include <cstring>

namespace qpatch::testing {
namespace {

struct TraceStream {
  // Must stay the first member, because AsTrace casts the Stream pointer straight to TraceStream.
  Stream stream;
  const std::vector<uint8_t>* data;
  TraceLog* log;
  int64_t position;
};

TraceStream* AsTrace(Stream* s) { return reinterpret_cast<TraceStream*>(s); }

void TraceRelease(Stream* s) {
  ++AsTrace(s)->log->releases;
  delete AsTrace(s);
}
void TraceFlush(Stream*) {}
uint32_t TraceRead(Stream* s, void* buffer, uint32_t count) {
  TraceStream* t = AsTrace(s);
  // Logged before the end check, so a read that returns 0 shows up too.
  t->log->ops.push_back({TraceLog::Op::kRead, t->position, count});
  const auto size = static_cast<int64_t>(t->data->size());
  if (t->position >= size) return 0;
  const auto n = static_cast<uint32_t>(std::min<int64_t>(count, size - t->position));
  std::memcpy(buffer, t->data->data() + t->position, n);
  t->position += n;
  return n;
}
uint32_t TraceWrite(Stream*, const void*, uint32_t) { return 0; }
int64_t TraceSeek(Stream* s, int64_t offset, int origin) {
  TraceStream* t = AsTrace(s);
  int64_t target = origin == ORIGIN_BEGIN     ? offset
                   : origin == ORIGIN_CURRENT ? t->position + offset
                   : origin == ORIGIN_END     ? static_cast<int64_t>(t->data->size()) + offset
                                              : -1;
  // Asking for the position is not logged: only moves matter to the tests.
  if (!(origin == ORIGIN_CURRENT && offset == 0)) {
    t->log->ops.push_back({TraceLog::Op::kSeek, target, 0});
  }
  // A refused seek leaves the position alone but is already in the log. A target past the end is
  // accepted, and the next read returns 0.
  if (target < 0) return -1;
  t->position = target;
  // Only the answer is shifted: a seek to 10 stores 10 and returns 11.
  return t->log->seekLandsElsewhere ? target + 1 : target;
}
int TraceStat(Stream* s, uint64_t* sizeOut, int64_t* timeOut) {
  if (sizeOut != nullptr) *sizeOut = AsTrace(s)->data->size();
  if (timeOut != nullptr) *timeOut = 0;
  return 1;
}

constexpr StreamOps kTraceOps = {
    .Release = TraceRelease,
    .Flush = TraceFlush,
    .Read = TraceRead,
    .Write = TraceWrite,
    .Seek = TraceSeek,
    .Stat = TraceStat,
};

}  // namespace

int TraceLog::Seeks() const {
  return static_cast<int>(std::count_if(ops.begin(), ops.end(),
                                        [](const Op& op) { return op.kind == Op::kSeek; }));
}

std::vector<int64_t> TraceLog::ReadPositions(size_t skip) const {
  std::vector<int64_t> out;
  size_t seen = 0;
  for (const Op& op : ops) {
    if (op.kind != Op::kRead) continue;
    // Only reads are counted, so a skip of 2 drops two reads however many seeks lie between them.
    if (seen++ >= skip) out.push_back(op.position);
  }
  return out;
}

Stream* OpenTraceStream(const std::vector<uint8_t>& data, TraceLog& log) {
  auto* t = new TraceStream{{&kTraceOps}, &data, &log, 0};
  return &t->stream;
}

}  // namespace qpatch::testing

// The stream interface: a stream is a record whose first field points to a
// constant table of six operations, each called with the stream itself, so
// that streams stack (a block stream reads from its parent).
// Ownership: a stream is freed only by its own Release. Threading: a stream
// is used by one thread at a time; nothing here locks.
#pragma once

#include <cstdint>
#include <memory>

namespace qpatch {

struct Stream;

inline constexpr int ORIGIN_BEGIN = 0;    // offset counted from the start
inline constexpr int ORIGIN_CURRENT = 1;  // from the current position
inline constexpr int ORIGIN_END = 2;      // from the end (the size)

// Slot order is part of the design; every kind fills all six.
struct StreamOps {
  // Frees the stream and all it owns; the stream is not used again.
  void (*Release)(Stream* stream);
  // Pushes buffered output to the medium.
  void (*Flush)(Stream* stream);
  // Copies up to count bytes from the current position and advances by the
  // number returned. 0: end of data, an empty request or a failure.
  uint32_t (*Read)(Stream* stream, void* buffer, uint32_t count);
  // Bytes written at the current position; 0 when nothing was written.
  uint32_t (*Write)(Stream* stream, const void* buffer, uint32_t count);
  // The new position, or -1 on failure (the position is then unchanged).
  int64_t (*Seek)(Stream* stream, int64_t offset, int origin);
  // Stores the total size and the modification time (seconds since 1970,
  // 0 when there is none) into the non-null out-pointers. 1 ok, 0 failure.
  int (*Stat)(Stream* stream, uint64_t* sizeOut, int64_t* timeOut);
};

// The common head of every stream kind. A kind embeds it as its first member
// so that a pointer to the kind and a pointer to its Stream convert freely.
struct Stream {
  const StreamOps* ops;
};

inline void StreamRelease(Stream* s) { s->ops->Release(s); }
inline void StreamFlush(Stream* s) { s->ops->Flush(s); }
[[nodiscard]] inline uint32_t StreamRead(Stream* s, void* buffer, uint32_t count) {
  return s->ops->Read(s, buffer, count);
}
[[nodiscard]] inline uint32_t StreamWrite(Stream* s, const void* buffer, uint32_t count) {
  return s->ops->Write(s, buffer, count);
}
inline int64_t StreamSeek(Stream* s, int64_t offset, int origin) {
  return s->ops->Seek(s, offset, origin);
}
inline int StreamStat(Stream* s, uint64_t* sizeOut, int64_t* timeOut) {
  return s->ops->Stat(s, sizeOut, timeOut);
}

// Owns a stream and releases it through its own table.
struct StreamReleaser {
  void operator()(Stream* s) const { StreamRelease(s); }
};
using UniqueStream = std::unique_ptr<Stream, StreamReleaser>;

}  // namespace qpatch

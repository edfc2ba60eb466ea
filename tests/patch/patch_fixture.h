// Support for the record applier's tests: payload records built byte by
// byte, a temporary game root on the real file system, and a file seam that
// wraps the native one to log every call and to fail on purpose.
// One thread at a time; everything is owned by the test that made it.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "format/record.h"
#include "patch/apply_records.h"
#include "tests/support/block_image.h"

namespace qpatch::testing {

// A new, empty folder under the system's temporary folder, removed with its
// contents at the end of the test.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // relative uses "/" between components.
  std::filesystem::path operator/(std::string_view relative) const;
  // The folder as a game root: UTF-16, ending in the platform's separator.
  std::u16string root() const;

 private:
  std::filesystem::path path_;
};

Bytes WholeFileRecord(std::u16string_view name, const Bytes& image,
                      uint8_t kind = RECORD_WHOLE_FILE);
Bytes InPlaceRecord(std::u16string_view name, uint64_t offset, const Bytes& data);
Bytes Join(std::initializer_list<Bytes> parts);

// The file's bytes; empty when it cannot be read.
Bytes ReadFileBytes(const std::filesystem::path& path);
void WriteFileBytes(const std::filesystem::path& path, const Bytes& data);

// Every file and folder below a root, folders as "name/", with the bytes of
// each file.
using Tree = std::map<std::string, Bytes>;
Tree ReadTree(const std::filesystem::path& root);

// Wraps kNativeFileOps. Logs each call as "create NAME", "open NAME",
// "mkdir NAME", "seek N", "write N" or "close", NAME being the path without
// the game root; and can misbehave on the n-th call (1-based) of one kind.
struct SpyFiles {
  enum Op { kCreateAlways, kOpenExisting, kMakeDirectory, kSeekTo, kWrite, kClose, kOpCount };

  std::u16string root;
  std::vector<std::string> log;
  std::array<int, kOpCount> calls{};
  int openHandles = 0;   // handles returned and not yet closed
  Op failOp = kOpCount;  // this kind's failAt-th call fails without reaching the system
  int failAt = 0;
  int shortWriteAt = 0;   // this write writes one byte less and reports success
  int cancelAtWrite = 0;  // this write sets *cancel (after writing)
  std::atomic<bool>* cancel = nullptr;
  const ApplyProgress* progress = nullptr;
  std::vector<uint64_t> doneAtWrite;  // progress->bytesDone as each write starts

  static const FileOps kOps;
};

// The decoder threads every Harness applies with: 1 (none) unless the test
// program is built to run the same cases on the decode-ahead path.
#ifndef QPATCH_TEST_DECODE_THREADS
#define QPATCH_TEST_DECODE_THREADS 1
#endif
inline constexpr uint32_t kHarnessDecodeThreads = QPATCH_TEST_DECODE_THREADS;

// A game root, the spy over it, and the context the applier runs with.
struct Harness {
  explicit Harness(int32_t bytesPerStep = INT32_MAX);
  Harness(const Harness&) = delete;
  Harness& operator=(const Harness&) = delete;

  [[nodiscard]] int Apply(const Bytes& blob) { return Apply(blob, static_cast<uint32_t>(blob.size())); }
  [[nodiscard]] int Apply(const Bytes& blob, uint32_t size) {
    return ApplyRecords(context, blob.data(), size);
  }
  std::filesystem::path operator/(std::string_view relative) const { return dir / relative; }

  TempDir dir;
  std::u16string root;
  SpyFiles spy;
  ApplyProgress progress{};
  std::atomic<bool> cancel{false};
  std::vector<int32_t> stepsAtStep;  // stepsShown at each step signal
  RecordPosition position{};
  ApplyContext context{};
};

}  // namespace qpatch::testing

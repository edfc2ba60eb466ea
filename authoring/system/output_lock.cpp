#include "authoring/system/output_lock.h"

#include <charconv>
#include <string>
#include <system_error>

#include "authoring/system/file_io.h"
#include "authoring/system/platform.h"

namespace qpatch::authoring {
namespace fs = std::filesystem;
namespace {

// The owner's id as the lock file holds it: decimal digits, a line end
// after; 0 when it holds anything else (a lock still being written).
uint64_t OwnerOf(const std::string &text) {
  uint64_t id = 0;
  const char *end = text.data() + text.size();
  const auto [at, error] = std::from_chars(text.data(), end, id);
  if (error != std::errc() || at == text.data() || at == end || *at != '\n') return 0;
  return id;
}

}  // namespace

fs::path LockFileOf(const fs::path &output) {
  std::error_code error;
  fs::path path = fs::absolute(output, error).lexically_normal();
  if (error) path = output.lexically_normal();
  if (!path.has_filename() && path.has_parent_path()) path = path.parent_path();
  path += ".lock";
  return path;
}

OutputLock::~OutputLock() {
  (void)file_.Remove();
  for (auto folder = madeFolders_.rbegin(); folder != madeFolders_.rend(); ++folder) (void)folder->Remove();
}

Problem OutputLock::Take(const fs::path &output) {
  const fs::path lock = LockFileOf(output);
  const std::string lockName = PathToUtf8(lock);
  std::error_code error;
  std::vector<fs::path> missing;  // deepest first
  for (fs::path p = lock.parent_path(); !p.empty() && !fs::exists(p, error); p = p.parent_path()) {
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  for (auto p = missing.rbegin(); p != missing.rend(); ++p) {
    madeFolders_.emplace_back().Register(*p, TemporaryKind::kEmptyFolder);
    if (!fs::create_directory(*p, error) && error) {
      return Problem(ProblemCode::kCannotLock, Side::kNone, lockName, {}, {}, error.message());
    }
  }
  const std::string content = std::to_string(CurrentProcessId()) + "\n";
  // A second round only after a dead owner's lock is removed; should
  // another taker have won the file meanwhile, its lock is obeyed.
  for (int round = 0; round < 2; ++round) {
    std::string reason;
    switch (CreateFileExclusively(lock, content, reason)) {
      case ExclusiveCreate::kCreated:
        file_.Register(lock, TemporaryKind::kFile);
        return {};
      case ExclusiveCreate::kFailed:
        return Problem(ProblemCode::kCannotLock, Side::kNone, lockName, {}, {}, reason);
      case ExclusiveCreate::kExists:
        break;
    }
    std::string text;
    if (!ReadWholeFile(lock, text)) {
      if (!fs::exists(lock, error)) continue;  // its owner has just released it
      return Problem(ProblemCode::kCannotLock, Side::kNone, lockName, {}, {}, "it exists and cannot be read");
    }
    const uint64_t owner = OwnerOf(text);
    if (round > 0 || owner == 0 || ProcessRuns(owner)) {
      return Problem(ProblemCode::kOutputLocked, Side::kNone, PathToUtf8(output),
                     owner == 0 ? std::string("unknown") : std::to_string(owner), lockName);
    }
    if (!fs::remove(lock, error) && error) {
      return Problem(ProblemCode::kCannotLock, Side::kNone, lockName, {}, {}, error.message());
    }
  }
  return Problem(ProblemCode::kOutputLocked, Side::kNone, PathToUtf8(output), "unknown", lockName);
}

}  // namespace qpatch::authoring

// The temporary files and folders of a command, in the one registry an
// interrupt (Ctrl-C, SIGTERM) clears, in the shape of a lock-file list: a
// path is registered when it is made, and kept or removed through its
// Temporary. Register, Remove and Keep run on the thread that owns the
// Temporary; the interrupt handler may walk the registry on any thread at
// any moment, since it reads only atomics and names that are never freed
// or moved while the process lives.
#pragma once

#include <atomic>
#include <filesystem>
#include <system_error>

namespace qpatch::authoring {

enum class TemporaryKind {
  kFile,
  kFolder,       // removed with all it holds; the handler removes it only once it is empty
  kEmptyFolder,  // removed only when empty (a parent made on the way to a folder)
};

struct TemporaryEntry;

// One registered path. The registry keeps its name for the handler even
// after it is kept or removed, so that no handler reads freed memory.
class Temporary {
 public:
  Temporary() = default;
  // Remove, unless kept.
  ~Temporary();
  Temporary(const Temporary&) = delete;
  Temporary& operator=(const Temporary&) = delete;
  Temporary(Temporary&& other) noexcept : entry_(other.entry_) { other.entry_ = nullptr; }

  // Registers path, which the caller creates next or has just created (a
  // path that is not there is removed without complaint). Once per object.
  void Register(const std::filesystem::path& path, TemporaryKind kind);
  // Removes what is at the path (as its kind says) and forgets it.
  std::error_code Remove();
  // Forgets it and leaves it where it is: moved into place, or the user's.
  void Keep();

 private:
  TemporaryEntry* entry_ = nullptr;
};

// For the interrupt handler, async-signal-safe: remove(name, kind) for each
// path still registered, the latest first, so that the files of a folder,
// registered after it, go before it.
void ForEachTemporary(void (*remove)(const std::filesystem::path::value_type* name, TemporaryKind kind));

// While one lives (on any thread), an interrupt that would end the process
// is dropped instead: the step it guards, moving finished output into place,
// is never cut in the middle, and once it is done the command's result
// stands.
class InterruptsHeld {
 public:
  InterruptsHeld();
  ~InterruptsHeld();
  InterruptsHeld(const InterruptsHeld&) = delete;
  InterruptsHeld& operator=(const InterruptsHeld&) = delete;
};

// For the handler: whether an InterruptsHeld lives.
bool InterruptsAreHeld();

}  // namespace qpatch::authoring

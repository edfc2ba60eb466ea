// A lock on an output that one command writes (a patch folder, an
// installer file), in the way of git's lock files: OUTPUT.lock beside it,
// created exclusively and holding the owner's process id, so that a second
// writer is refused at once by name and a lock left by a process that no
// longer runs is taken over. The lock file is a registered temporary
// (authoring/system/temporary_paths.h): released when the object goes, and removed
// by the interrupt handler. One thread owns an object.
#pragma once

#include <filesystem>
#include <vector>

#include "authoring/system/problem.h"
#include "authoring/system/temporary_paths.h"

namespace qpatch::authoring {

class OutputLock {
 public:
  OutputLock() = default;
  // Releases the lock, if taken: the file, then the folders Take made.
  ~OutputLock();
  OutputLock(const OutputLock &) = delete;
  OutputLock &operator=(const OutputLock &) = delete;

  // Takes the lock on output, which need not exist yet; missing folders
  // above it are made (and removed on release, when empty). No problem on
  // success. kOutputLocked when a running process holds it (detail: its
  // id), output named as given; kCannotLock when the lock file cannot be
  // made or read. Once per object.
  [[nodiscard]] Problem Take(const std::filesystem::path &output);

 private:
  std::vector<Temporary> madeFolders_;  // outermost first, so removed last
  Temporary file_;
};

// The lock file of output: its name with ".lock" added, beside it.
std::filesystem::path LockFileOf(const std::filesystem::path &output);

}  // namespace qpatch::authoring

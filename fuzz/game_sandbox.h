// The game the apply fuzzers write to: a temporary folder with the game root
// inside it and a sentinel beside it, and a guarding file table over the
// platform's that checks every path and handle the applier hands it and
// logs what it does. One sandbox per process, on the fuzzer's thread; the
// applier calls the file table from its writer's thread alone.
#pragma once

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "patch/target_files.h"

namespace qpatch::fuzz {

// What the guarding table checks against, and its log of operations.
struct Guard {
  std::u16string root;           // the game root, ending in a separator
  std::set<FileHandle> open;     // handles handed out and not yet closed
  std::vector<std::string> log;  // each operation and its outcome, with paths below the root
};

// The platform's table behind checks: every path starts with the root and
// has no ".." component after it; a handle is handed out once, and used and
// closed only while open. Its context is a Guard.
extern const FileOps kGuardOps;

// One folder per process, removed when the object goes.
class Sandbox {
 public:
  Sandbox();
  ~Sandbox();
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  // A fresh game: two files that in-place records may patch.
  void Reset();
  // Stops the process unless only the game root and the unchanged sentinel
  // lie beside each other.
  void CheckOutside() const;
  // Every folder ("name/") and file (its size and a digest of its bytes)
  // under the game root.
  std::map<std::string, std::string> Contents() const;

  const std::u16string& gameRoot() const { return gameRoot_; }

 private:
  std::filesystem::path top_;
  std::filesystem::path inner_;
  std::u16string gameRoot_;
};

}  // namespace qpatch::fuzz

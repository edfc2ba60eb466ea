// Game trees on the real file system for the publisher's tests: a scratch
// folder per test, files written with their folders, a game tree with its
// executable and VERSION, and the options of a one-step build. One thread;
// each test owns what it makes.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "authoring/builder/patch_builder.h"
#include "authoring/system/file_io.h"

namespace qpatch::authoring {

// A new folder under the system's temporary folder (qpatch-what-<n>),
// removed with its contents when the object goes.
class ScratchFolder {
 public:
  explicit ScratchFolder(const std::string& what);
  ~ScratchFolder();
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;

  const fs::path& path() const { return path_; }
  fs::path operator/(const fs::path& relative) const { return path_ / relative; }

 private:
  fs::path path_;
};

// Writes bytes to path, making its folders; a failure fails the test.
void WriteTreeFile(const fs::path& path, std::string_view bytes);
void WriteTreeFile(const fs::path& path, std::span<const uint8_t> bytes);

// A game tree at root that holds Bin/Tolmir2.exe and, when version is not
// null, a Bin/game.ini that records it. Returns root.
fs::path GameTree(const fs::path& root, const char* version = nullptr);

// The options of a build from oldRoot to newRoot into patchDir, with
// configText, at level 0: the tests look at what goes where, not at sizes.
BuildOptions OneStepBuild(const fs::path& oldRoot, const fs::path& newRoot, const fs::path& patchDir,
                          std::string configText);

}  // namespace qpatch::authoring

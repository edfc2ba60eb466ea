// The patch folder qpatch build writes, whole or not at all: every file is
// written into a staging folder inside it and moved into place at the end,
// config.txt last. An interrupted or failed build leaves the folder's
// earlier patch as it was, or no patch; a folder the build made is removed
// again. The staging folder, the folders Open made and each file Stage
// names are registered temporaries (authoring/system/temporary_paths.h), so an
// interrupt that ends the process removes them too. One thread.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "authoring/system/problem.h"
#include "authoring/system/temporary_paths.h"

namespace qpatch::authoring {

// The staging folder's name inside the patch folder. The patch folder's
// reader takes it for no part of the patch; one left by a killed build is
// removed by the next.
inline constexpr const char* kStagingFolderName = ".qpatch-partial";

class PatchOutput {
 public:
  PatchOutput() = default;
  // Unless committed: removes the staging folder, then the patch folder and
  // the parents Open made for it, as far as they are empty.
  ~PatchOutput();
  PatchOutput(const PatchOutput&) = delete;
  PatchOutput& operator=(const PatchOutput&) = delete;

  // Checks dir and makes the staging folder in it (dir too when missing).
  // No problem on success; otherwise dir is not a folder,
  // cannot be listed or created, or holds anything while force is not set.
  // Nothing of an earlier patch is touched yet.
  [[nodiscard]] Problem Open(const std::filesystem::path& dir, bool force);

  // Where the build writes its files.
  const std::filesystem::path& staging() const { return staging_; }

  // The staged path of a file named name, registered as a temporary before
  // the caller creates it: for a command that ends in its interrupt
  // handler (ExitOnInterrupt), which can remove a folder only once what it
  // holds is gone.
  std::filesystem::path Stage(std::string_view name);

  // Moves the staged files into dir: the earlier config.txt goes first, so
  // that dir reads as no patch while files move, then every other file of
  // the earlier patch (look-alikes too), then the new payloads, then the
  // new config.txt. No problem on success, else what failed.
  [[nodiscard]] Problem Commit();

 private:
  std::filesystem::path dir_;
  std::filesystem::path staging_;
  std::vector<std::filesystem::path> made_;  // folders Open created, deepest first
  std::vector<Temporary> madeTemporaries_;   // made_, outermost first
  Temporary stagingTemporary_;
  std::vector<Temporary> stagedTemporaries_;  // Stage's files
  bool committed_ = false;
};

}  // namespace qpatch::authoring

#include "tests/authoring/tree_fixture.h"

#include <gtest/gtest.h>

#include <random>
#include <system_error>

namespace qpatch::authoring {

ScratchFolder::ScratchFolder(const std::string& what)
    : path_(fs::temp_directory_path() / ("qpatch-" + what + "-" + std::to_string(std::random_device()()))) {
  fs::remove_all(path_);
}

ScratchFolder::~ScratchFolder() {
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

void WriteTreeFile(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  ASSERT_TRUE(WriteWholeFile(path, bytes)) << PathToUtf8(path);
}

void WriteTreeFile(const fs::path& path, std::span<const uint8_t> bytes) {
  WriteTreeFile(path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

fs::path GameTree(const fs::path& root, const char* version) {
  WriteTreeFile(root / "Bin" / "Tolmir2.exe", "MZ");
  if (version != nullptr) {
    WriteTreeFile(root / "Bin" / "game.ini", std::string("[GAME]\r\nVERSION=") + version + "\r\n");
  }
  return root;
}

BuildOptions OneStepBuild(const fs::path& oldRoot, const fs::path& newRoot, const fs::path& patchDir,
                          std::string configText) {
  BuildOptions options;
  options.oldRoots = {oldRoot};
  options.newRoot = newRoot;
  options.patchDir = patchDir;
  options.configText = std::move(configText);
  options.level = 0;
  return options;
}

}  // namespace qpatch::authoring

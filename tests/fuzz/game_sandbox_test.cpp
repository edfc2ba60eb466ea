#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "fuzz/game_sandbox.h"

namespace qpatch::fuzz {
namespace {

namespace fs = std::filesystem;

// Writes bytes at offset, past the file's end when it is: the file system
// leaves the gap a hole where it can.
void WriteAt(const fs::path& path, uint64_t offset, const std::string& bytes) {
  std::fstream out(path, std::ios::binary | std::ios::in | std::ios::out);
  if (!out) out.open(path, std::ios::binary | std::ios::out);
  out.seekp(static_cast<std::streamoff>(offset));
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The runs of the apply fuzzer are compared by what Contents gives: the
// same bytes must give the same entry however they are stored (a gap left
// as a hole or written as zeros), and other bytes another one.
TEST(GameSandbox, ContentsTellFilesByTheirBytesNotTheirHoles) {
  Sandbox sandbox;
  sandbox.Reset();
  const fs::path root(sandbox.gameRoot());
  constexpr uint64_t kGap = (uint64_t{3} << 20) + 100;  // pieces in the hole, and one cut by its end
  WriteAt(root / "sparse.bin", kGap, "x");
  WriteAt(root / "dense.bin", 0, std::string(kGap, '\0') + "x");
  WriteAt(root / "other.bin", kGap, "y");
  WriteAt(root / "shorter.bin", kGap - 1, "x");
  WriteAt(root / "empty.bin", 0, "");
  const std::map<std::string, std::string> contents = sandbox.Contents();
  EXPECT_EQ(contents.at("sparse.bin"), contents.at("dense.bin"));
  EXPECT_NE(contents.at("sparse.bin"), contents.at("other.bin"));
  EXPECT_NE(contents.at("sparse.bin"), contents.at("shorter.bin"));
  EXPECT_NE(contents.at("empty.bin"), contents.at("a.pak"));
  EXPECT_EQ(contents.count("Data/"), 1u);
}

}  // namespace
}  // namespace qpatch::fuzz

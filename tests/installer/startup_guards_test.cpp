// Start-up's guards on real files and real kernel objects, under Wine: the
// image check over copies of this very executable (stamped, damaged, cut
// short), and the one-copy mutex over spellings of one game folder.
#include "installer/startup_guards.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "pe/image_checksum.h"

namespace qpatch {
namespace {

namespace fs = std::filesystem;

// Binary mode keeps the bytes as they are on disk; text mode on Windows would turn CR LF into LF,
// and the checksum and its offset would then be of other bytes. A file that cannot be opened gives
// an empty vector.
std::vector<uint8_t> ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Truncation matters because the image cases all reuse one file name: the copy cut by a byte is
// written over a longer one and must not keep its last byte.
void WriteAll(const fs::path& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

fs::path OwnPath() {
  wchar_t path[MAX_PATH];
  const DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
  return fs::path(std::wstring(path, n));
}

// A folder of its own under the temporary folder, removed afterwards.
class Scratch {
 public:
  Scratch() {
    // The process id keeps two runs of this binary apart. Two Scratch objects alive in one process
    // would share the folder, and the first to go would empty it for both.
    dir_ = fs::temp_directory_path() / ("qpatch-guards-" + std::to_string(GetCurrentProcessId()));
    fs::create_directories(dir_);
  }
  ~Scratch() {
    // The error_code overload does not report a failed removal by throwing, which in a destructor
    // would end the process.
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  const fs::path& dir() const { return dir_; }

 private:
  fs::path dir_;
};

TEST(StartupGuards, TheImageCheckReadsTheFileAsStampedDamagedOrCut) {
  Scratch scratch;
  std::vector<uint8_t> stamped = ReadAll(OwnPath());
  uint64_t field = 0;
  ASSERT_TRUE(pe::FindChecksumField(stamped, &field));
  const uint32_t sum = pe::ComputeImageChecksum(stamped, field);
  // Stored low byte first: a sum of 0x0001A2B3 becomes B3 A2 01 00. The cases below all start from
  // this stamped copy, whatever the linker left in the field.
  for (int i = 0; i < 4; ++i) stamped[field + i] = static_cast<uint8_t>(sum >> (8 * i));

  std::vector<uint8_t> unstamped = stamped;
  for (int i = 0; i < 4; ++i) unstamped[field + i] = 0;
  std::vector<uint8_t> damaged = stamped;
  damaged[damaged.size() / 2] ^= 0x01;
  std::vector<uint8_t> cut(stamped.begin(), stamped.end() - 1);
  std::vector<uint8_t> foreign(4096, 'x');
  struct Case {
    const char* name;
    // A reference, so the vectors above must outlive the table; it saves another copy of the whole
    // executable per case.
    const std::vector<uint8_t>& bytes;
    pe::ChecksumState state;
  };
  const Case cases[] = {
      {"stamped", stamped, pe::ChecksumState::kMatches},
      {"never stamped", unstamped, pe::ChecksumState::kUnstamped},
      {"one bit changed", damaged, pe::ChecksumState::kMismatch},
      {"cut by a byte", cut, pe::ChecksumState::kMismatch},
      {"not an image", foreign, pe::ChecksumState::kNotAnImage},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = scratch.dir() / "copy.exe";
    WriteAll(path, c.bytes);
    pe::ChecksumState state{};
    // The return value only says that the file could be read, so it is true even for the 4,096
    // bytes that are no image; the verdict is in state.
    ASSERT_TRUE(pe::CheckImageFile(path, &state));
    EXPECT_EQ(state, c.state);
  }
  pe::ChecksumState state{};
  EXPECT_FALSE(pe::CheckImageFile((scratch.dir() / "missing.exe"), &state));
  WriteAll(scratch.dir() / "empty.exe", {});
  EXPECT_FALSE(pe::CheckImageFile((scratch.dir() / "empty.exe"), &state));
}

// The running executable itself, open as the loader keeps it.
TEST(StartupGuards, TheImageCheckOpensTheRunningExecutable) {
  pe::ChecksumState state{};
  ASSERT_TRUE(pe::CheckImageFile(OwnPath(), &state));
  // Whether this binary was stamped depends on how it was linked, so just the one impossible
  // answer is ruled out.
  EXPECT_NE(state, pe::ChecksumState::kNotAnImage);
}

// A mutex this process holds is "taken" for a second guard here just as for
// another process; the name must be the same however the folder is spelled.
TEST(StartupGuards, OneGuardPerGameFolderHoweverItIsSpelled) {
  Scratch scratch;
  fs::create_directories(scratch.dir() / "Game" / "Bin");
  fs::create_directories(scratch.dir() / "Other");
  const std::wstring root = (scratch.dir() / "Game").wstring() + L"\\";
  std::wstring upper = root;
  for (wchar_t& c : upper) c = static_cast<wchar_t>(towupper(c));

  // Held until the test ends, so each later guard meets a name that is in use.
  GameGuard first;
  ASSERT_TRUE(first.Take(root));
  struct Case {
    const char* name;
    std::wstring folder;
    bool taken;
  };
  const Case cases[] = {
      {"the same spelling", root, true},
      {"upper case", upper, true},
      {"without the trailing separator", root.substr(0, root.size() - 1), true},
      {"through a subfolder and ..", root + L"Bin\\..\\", true},
      {"with forward slashes", (scratch.dir() / "Game").generic_wstring() + L"/", true},
      {"another folder", (scratch.dir() / "Other").wstring() + L"\\", false},
      {"a folder inside", root + L"Bin\\", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh guard each round, gone at its end, so a folder it did get is free again for the next
    // case.
    GameGuard second;
    EXPECT_EQ(second.Take(c.folder), !c.taken);
  }
}

TEST(StartupGuards, TheGuardGoesWithItsHolder) {
  Scratch scratch;
  const std::wstring root = scratch.dir().wstring() + L"\\";
  {
    // The inner scope destroys this guard before the second one asks for the same name.
    GameGuard first;
    ASSERT_TRUE(first.Take(root));
  }
  GameGuard again;
  EXPECT_TRUE(again.Take(root)) << "the name goes with the last handle";
}

}  // namespace
}  // namespace qpatch

// A patch that qpatch build makes passes the installer's check before its
// first write over the OLD tree it was built from: an archive that grows is
// written from its old end on, so no in-place run starts past its target.
// The same patch over that OLD with the archive cut short, or deleted, is
// refused before anything is written.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "authoring/builder/patch_builder.h"
#include "authoring/system/file_io.h"
#include "authoring/system/platform.h"
#include "format/patch_folder.h"
#include "format/record.h"
#include "format/utf16.h"
#include "patch/apply_records.h"
#include "patch/first_write_check.h"
#include "tests/authoring/tree_fixture.h"
#include "tests/support/block_image.h"

namespace qpatch::authoring {
namespace {

// Builds a real patch from two small trees, loads its payload files into memory and runs the
// installer's first-write check over copies of the old tree in three states. Payloads hands those
// bytes to the check through plain function pointers whose context points back at the map, and
// SizeOnDisk answers size queries from the real file system. The payloads are read once and shared
// by the cases, while the game folder is made anew for each, so a case differs from the others
// only in its archive.
struct Payloads {
  std::map<uint16_t, std::string> blobs;

  static Payloads& Of(void* context) { return *static_cast<Payloads*>(context); }
  static bool Find(uint16_t id, uint32_t* size, void* context) {
    const auto at = Of(context).blobs.find(id);
    if (at == Of(context).blobs.end()) return false;
    *size = static_cast<uint32_t>(at->second.size());
    return true;
  }
  // Lends the map's own bytes without copying, so a lent view lasts only while blobs is left
  // unchanged, and Unlock has nothing to free.
  static int Lock(uint16_t id, qpatch::PayloadBytes* bytes, void* context) {
    const auto at = Of(context).blobs.find(id);
    if (at == Of(context).blobs.end()) return APPLY_NOT_FOUND;
    *bytes = {at->second.data(), static_cast<uint32_t>(at->second.size()), nullptr};
    return APPLY_OK;
  }
  static void Unlock(const qpatch::PayloadBytes&, void*) {}
  static constexpr PayloadSource kOps = {.Find = Find, .Lock = Lock, .Unlock = Unlock};
};

// Free-space queries fail with both outputs untouched, so no result depends on how full the test
// machine's disk is.
bool NoRoomAnswer(const char16_t*, uint64_t*, uint32_t*, void*) { return false; }

bool SizeOnDisk(const char16_t* path, uint64_t* size, void*) {
  std::string name;
#ifdef _WIN32
  name = PathToUtf8(fs::path(std::u16string_view(path)));
#else
  if (!NativeTargetPath(path, name)) return false;
#endif
  std::error_code error;
  const fs::path file = PathFromUtf8(name);
  // The error_code overload keeps a missing file from throwing; the deleted archive ends here with
  // false and *size unwritten.
  if (!fs::is_regular_file(file, error)) return false;
  *size = fs::file_size(file, error);
  return !error;
}

constexpr VolumeOps kDisk = {.FreeSpace = NoRoomAnswer, .FileSize = SizeOnDisk};

int CheckOver(const fs::path& game, Payloads& payloads) {
  std::u16string root;
  EXPECT_TRUE(AppendUtf16(PathToUtf8(game), root));
  root += kPathSeparator;
  return CheckFirstWrite({
      .payloads = &Payloads::kOps,
      .payloadsContext = &payloads,
      .volume = &kDisk,
      .volumeContext = nullptr,
      .files = &kNativeFileOps,
      .filesContext = nullptr,
      .gameRoot = root,
  });
}

TEST(BuiltPatch, PassesTheCheckBeforeTheFirstWriteOverItsOldTree) {
  ScratchFolder dir("built-check");
  const fs::path old = GameTree(dir / "old", "1.0.0.0");
  const fs::path nu = GameTree(dir / "new", "1.0.1.0");
  // An archive changed in place and grown by a third, one that shrinks and
  // a new file.
  const testing::Bytes archive = testing::SampleData(300000, 1);
  testing::Bytes grown = archive;
  for (size_t i = 1000; i < 1100; ++i) grown[i] ^= 0x5A;
  const testing::Bytes tail = testing::SampleData(100000, 2);
  grown.insert(grown.end(), tail.begin(), tail.end());
  WriteTreeFile(old / "Data" / "pack0.pak", archive);
  WriteTreeFile(nu / "Data" / "pack0.pak", grown);
  WriteTreeFile(old / "Data" / "maps.dat", testing::SampleData(50000, 3));
  WriteTreeFile(nu / "Data" / "maps.dat", testing::SampleData(20000, 3));
  WriteTreeFile(nu / "Data" / "new.dat", testing::SampleData(7000, 4));
  BuildSummary summary;
  const BuildResult built =
      BuildPatch(OneStepBuild(old, nu, dir / "patch", "1.0.1.0 = 1.0.0.0\r\nd\r\n"), summary);
  ASSERT_TRUE(built.problem.empty()) << ProblemText(built.problem);

  Payloads payloads;
  bool growsInPlace = false;
  // Payload ids run on without a gap, so the first file name that does not exist ends the loop.
  for (uint32_t id = kFirstPayloadId; fs::exists(dir / "patch" / PayloadFileName(id)); ++id) {
    std::string& blob = payloads.blobs[static_cast<uint16_t>(id)];
    ASSERT_TRUE(ReadWholeFile(dir / "patch" / PayloadFileName(id), blob));
    RecordCursor cursor(reinterpret_cast<const uint8_t*>(blob.data()), static_cast<uint32_t>(blob.size()));
    PatchRecord record;
    while (!cursor.AtEnd() && cursor.Next(&record) == FAULT_NONE) {
      // The old archive is 300000 bytes and the new one 400000, so a run at offset 300000 carrying
      // 100000 bytes ends past the old size and counts.
      growsInPlace |= record.kind == RECORD_IN_PLACE && record.offset + record.dataSize > archive.size();
    }
  }
  ASSERT_FALSE(payloads.blobs.empty());
  // Without this, a patch that sent the archive as a whole file could pass the first case and
  // prove nothing about growth in place.
  ASSERT_TRUE(growsInPlace) << "the archive grows by in-place runs, from its old end on";

  struct Case {
    const char* name;
    uint64_t archiveSize;  // UINT64_MAX: deleted
    int result;
  };
  const Case cases[] = {
      {"the OLD tree it was built from", archive.size(), APPLY_OK},
      {"the archive cut short", 200000, CHECK_NOT_BASE},
      {"the archive deleted", UINT64_MAX, APPLY_OPEN_FAILED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path game = dir / "game";
    // fs::copy reports an error when a file already exists, so the previous case's folder must go
    // first; on the first pass there is nothing to remove, which is no error.
    fs::remove_all(game);
    fs::copy(old, game, fs::copy_options::recursive);
    if (c.archiveSize == UINT64_MAX) {
      fs::remove(game / "Data" / "pack0.pak");
    } else {
      // Resizing to 300000 leaves the archive as it is; 200000 drops its last 100000 bytes.
      fs::resize_file(game / "Data" / "pack0.pak", c.archiveSize);
    }
    EXPECT_EQ(CheckOver(game, payloads), c.result);
  }
}

}  // namespace
}  // namespace qpatch::authoring

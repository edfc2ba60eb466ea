// The native file seam against the real file system: Wine's for the
// Windows build, the host's otherwise.
#include "patch/target_files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "format/utf16.h"
#include "patch/apply_records.h"
#include "tests/patch/patch_fixture.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace qpatch {
namespace {

using testing::Bytes;
using testing::Harness;
using testing::InPlaceRecord;
using testing::ReadFileBytes;
using testing::WholeFileRecord;
using testing::WriteFileBytes;
using Log = std::vector<std::string>;

Bytes ReadAt(const std::filesystem::path& path, uint64_t offset, size_t count) {
  std::ifstream in(path, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(offset));
  Bytes out(count);
  in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(count));
  out.resize(static_cast<size_t>(in.gcount()));
  return out;
}

// The second offset's low 32 bits are all ones, which SetFilePointer also
// returns for a failure.
TEST(NativeFiles, InPlaceAboveFourGiBExtendsASparseFile) {
  const Bytes data = testing::SampleData(5000, 21);
  for (const uint64_t offset : {uint64_t{0x100001000}, uint64_t{0x1FFFFFFFF}}) {
    SCOPED_TRACE(offset);
    Harness h;
    WriteFileBytes(h / "big.pak", Bytes(100, 0x42));
    ASSERT_EQ(h.Apply(InPlaceRecord(u"big.pak", offset, data)), APPLY_OK);
    EXPECT_EQ(h.spy.log, (Log{"open big.pak", "seek " + std::to_string(offset), "write 4096",
                              "write 904", "close"}));
    EXPECT_EQ(std::filesystem::file_size(h / "big.pak"), offset + data.size());
    EXPECT_EQ(ReadAt(h / "big.pak", offset, data.size()), data);
    EXPECT_EQ(ReadAt(h / "big.pak", 0, 100), Bytes(100, 0x42));
    EXPECT_EQ(ReadAt(h / "big.pak", 0x80000000, 1), Bytes{0});  // the hole reads as zeros
  }
}

TEST(NativeFiles, OffsetsPastTheSignedRangeCannotBeReached) {
  Harness h;
  WriteFileBytes(h / "p.pak", Bytes(10, 1));
  EXPECT_EQ(h.Apply(InPlaceRecord(u"p.pak", uint64_t{1} << 63, Bytes(10, 2))), APPLY_CORRUPT);
  EXPECT_EQ(h.spy.log, (Log{"open p.pak", "seek 9223372036854775808", "close"}));
  EXPECT_EQ(ReadFileBytes(h / "p.pak"), Bytes(10, 1));
}

TEST(NativeFiles, BackslashesSeparateComponentsOfExistingFolders) {
  Harness h;
  std::filesystem::create_directory(h / "sub");
  ASSERT_EQ(h.Apply(WholeFileRecord(u"sub\\w.dat", testing::MakeBlockImage(Bytes(20, 5), 4096))),
            APPLY_OK);
  ASSERT_EQ(h.Apply(InPlaceRecord(u"sub\\w.dat", 18, Bytes{6, 6, 6})), APPLY_OK);
  Bytes expected(20, 5);
  expected[18] = expected[19] = 6;
  expected.push_back(6);
  EXPECT_EQ(ReadFileBytes(h / "sub/w.dat"), expected);
  EXPECT_EQ(h.spy.log, (Log{"create sub\\w.dat", "write 20", "close", "open sub\\w.dat", "seek 18",
                            "write 3", "close"}));
}

TEST(NativeFiles, NamesBeyondAsciiReachTheFileSystem) {
  Harness h;
  ASSERT_EQ(h.Apply(WholeFileRecord(u"数据/文件 ü.dat", testing::MakeBlockImage(Bytes(7, 1), 4096))),
            APPLY_OK);
  EXPECT_EQ(ReadFileBytes(h.dir.path() / std::filesystem::path(u"数据") / std::filesystem::path(u"文件 ü.dat")),
            Bytes(7, 1));
}

// Every entry below root, "/" between components, sorted.
std::vector<std::string> Entries(const std::filesystem::path& root) {
  std::vector<std::string> out;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    const std::u8string name = entry.path().lexically_relative(root).generic_u8string();
    out.emplace_back(reinterpret_cast<const char*>(name.data()), name.size());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// root + a UTF-8 name (a narrow path is in the ANSI code page on Windows).
std::filesystem::path Under(const Harness& h, std::string_view utf8) {
  return h.dir.path() / std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

// Windows finds a file by any case of its name, and a write through another
// case keeps the existing name; both tables behave so.
TEST(NativeFiles, NamesAreFoundWithoutRegardToCase) {
  const Bytes image = testing::MakeBlockImage(Bytes(7, 1), 4096);
  struct Case {
    const char* name;
    Bytes record;
    std::vector<std::string> entries;  // afterwards
    std::string changed;               // the file written, as it is named on disk
    Bytes content;
  };
  const Case cases[] = {
      {"in place through another case", InPlaceRecord(u"DATA/A.PAK", 1, Bytes{9, 9}),
       {"Data", "Data/a.pak", "Data/карта", "Data/карта/é.map"}, "Data/a.pak", Bytes{0, 9, 9, 0}},
      {"whole file over another case", WholeFileRecord(u"data/A.pak", image),
       {"Data", "Data/a.pak", "Data/карта", "Data/карта/é.map"}, "Data/a.pak", Bytes(7, 1)},
      {"new file in a folder of another case", WholeFileRecord(u"DATA/new.dat", image),
       {"Data", "Data/a.pak", "Data/new.dat", "Data/карта", "Data/карта/é.map"}, "Data/new.dat", Bytes(7, 1)},
      {"letters beyond ASCII", InPlaceRecord(u"Data/КАРТА/É.MAP", 0, Bytes{5}),
       {"Data", "Data/a.pak", "Data/карта", "Data/карта/é.map"}, "Data/карта/é.map", Bytes{5, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    std::filesystem::create_directories(Under(h, "Data/карта"));
    WriteFileBytes(Under(h, "Data/a.pak"), Bytes(4, 0));
    WriteFileBytes(Under(h, "Data/карта/é.map"), Bytes(4, 0));
    ASSERT_EQ(h.Apply(c.record), APPLY_OK);
    EXPECT_EQ(Entries(h.dir.path()), c.entries);
    EXPECT_EQ(ReadFileBytes(Under(h, c.changed)), c.content);
  }
}

#ifndef _WIN32
// A run's FolderNames answers as reading the folder afresh does, before and
// after the table creates entries through it: the same names kept, the
// bytewise first of two that differ only in case, new entries found in any
// case, and what is missing left as written.
TEST(NativeFiles, RememberedFoldersAnswerAsAFreshRead) {
  Harness h;
  std::filesystem::create_directories(Under(h, "Data/карта"));
  std::filesystem::create_directories(Under(h, "Twin"));
  WriteFileBytes(Under(h, "Data/a.pak"), Bytes(4, 0));
  WriteFileBytes(Under(h, "Data/карта/é.map"), Bytes(4, 0));
  WriteFileBytes(Under(h, "Twin/Readme.txt"), Bytes(1, 1));
  WriteFileBytes(Under(h, "Twin/README.TXT"), Bytes(1, 2));
  enum class Op { kFind, kCreate, kMakeFolder };
  struct Step {
    Op op;
    const char* path;   // as a record names it, below the root
    const char* found;  // as the system is asked for it
  };
  const Step steps[] = {
      {Op::kFind, "DATA/A.PAK", "Data/a.pak"},
      {Op::kFind, "data/КАРТА/É.MAP", "Data/карта/é.map"},
      {Op::kFind, "twin/readme.txt", "Twin/README.TXT"},
      {Op::kFind, "DATA/new.dat", "Data/new.dat"},
      {Op::kFind, "Gone/x/y.dat", "Gone/x/y.dat"},
      {Op::kCreate, "DATA/New.Dat", "Data/New.Dat"},
      {Op::kFind, "data/NEW.DAT", "Data/New.Dat"},
      {Op::kCreate, "data/new.dat", "Data/New.Dat"},
      {Op::kMakeFolder, "data/Maps", "Data/Maps"},
      {Op::kMakeFolder, "DATA/MAPS", "Data/Maps"},
      {Op::kFind, "DATA/MAPS/x.bin", "Data/Maps/x.bin"},
      {Op::kCreate, "DATA/maps/X.bin", "Data/Maps/X.bin"},
      {Op::kFind, "data/maps/x.BIN", "Data/Maps/X.bin"},
      {Op::kCreate, "twin/readme.TXT", "Twin/README.TXT"},
      {Op::kCreate, "Twin/a", "Twin/a"},
      {Op::kCreate, "Twin/A", "Twin/a"},
      {Op::kFind, "data/карта/Ω.map", "Data/карта/Ω.map"},
      {Op::kCreate, "data/карта/ω.map", "Data/карта/ω.map"},
      {Op::kFind, "DATA/КАРТА/Ω.MAP", "Data/карта/ω.map"},
  };
  const std::string root = h.dir.path().string() + "/";
  FolderNames known;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.path);
    std::u16string wide;
    ASSERT_TRUE(AppendUtf16(root + step.path, wide));
    if (step.op == Op::kCreate) {
      const FileHandle file = kNativeFileOps.CreateAlways(wide.c_str(), &known);
      ASSERT_NE(file, kInvalidFile);
      kNativeFileOps.Close(file, &known);
    } else if (step.op == Op::kMakeFolder) {
      ASSERT_TRUE(kNativeFileOps.MakeDirectory(wide.c_str(), &known));
    }
    std::string remembered = root + step.path;
    std::string fresh = remembered;
    FindAsWindows(remembered, &known);
    FindAsWindows(fresh);
    EXPECT_EQ(remembered, root + step.found);
    EXPECT_EQ(fresh, root + step.found);
  }
  EXPECT_EQ(Entries(h.dir.path()),
            (std::vector<std::string>{"Data", "Data/Maps", "Data/Maps/X.bin", "Data/New.Dat", "Data/a.pak",
                                      "Data/карта", "Data/карта/é.map", "Data/карта/ω.map", "Twin",
                                      "Twin/README.TXT", "Twin/Readme.txt", "Twin/a"}));
  EXPECT_EQ(ReadFileBytes(Under(h, "Twin/Readme.txt")), Bytes(1, 1));
  EXPECT_EQ(ReadFileBytes(Under(h, "Twin/README.TXT")), Bytes{});
}
#endif

#ifdef _WIN32
// Another process holding the file without sharing: the create is tried
// twice (no "/" means no folders), the open once.
TEST(NativeFiles, LockedTargetIsTriedTwiceAndCannotBeOpened) {
  Harness h;
  const std::filesystem::path path = h / "locked.dat";
  const HANDLE lock = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                  CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(lock, INVALID_HANDLE_VALUE);
  EXPECT_EQ(h.Apply(WholeFileRecord(u"locked.dat", testing::MakeBlockImage(Bytes(7, 1), 4096))),
            APPLY_OPEN_FAILED);
  EXPECT_EQ(h.Apply(InPlaceRecord(u"locked.dat", 0, Bytes(7, 1))), APPLY_OPEN_FAILED);
  EXPECT_EQ(h.spy.log, (Log{"create locked.dat", "create locked.dat", "open locked.dat"}));
  CloseHandle(lock);
  EXPECT_EQ(std::filesystem::file_size(path), 0u);
}
#endif

}  // namespace
}  // namespace qpatch

// The free space an install needs, worked out from real records (whole-file
// records carry real LZMA images) over the sizes today's files report.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "patch/install_space.h"
#include "tests/patch/patch_fixture.h"

namespace qpatch::testing {
namespace {

using Sizes = std::map<std::u16string, uint64_t>;

bool SizeFromMap(const char16_t* name, uint64_t* size, void* context) {
  const auto& sizes = *static_cast<const Sizes*>(context);
  const auto at = sizes.find(name);
  if (at == sizes.end()) return false;
  *size = at->second;
  return true;
}

// The record carries the compressed image, but the expected peaks are built on decoded, the size
// after unpacking.
Bytes Whole(std::u16string_view name, size_t decoded) {
  return WholeFileRecord(name, MakeBlockImage(SampleData(decoded, 1), 4096));
}

Bytes InPlace(std::u16string_view name, uint64_t offset, size_t size) {
  return InPlaceRecord(name, offset, Bytes(size, 0x5A));
}

// The peak is the highest point of a running sum of size changes that starts at 0. Shrinking 9000
// to 1000 and then adding 5000 runs -8000, -3000, so the peak is 0; with the 5000 added first it
// is 5000.
TEST(InstallSpace, PeakOverTheRecordsInOrder) {
  struct Case {
    const char* name;
    Sizes today;
    std::vector<Bytes> payloads;
    uint32_t cluster;
    uint64_t peak;
  };
  // An in-place run counts only where offset + size passes the file's end: 99900 + 600 - 100000 is
  // 500. Sizes are rounded before they are subtracted: 4097 to 8193 bytes is 8192 to 12288 in
  // clusters, so 4096. Taking the two spellings of Bin/a.exe for two files would give 1000 + 9500
  // instead of 1500.
  const Case cases[] = {
      {"no records", {}, {Bytes{}}, 1, 0},
      {"a new file: its decoded size", {}, {Whole(u"Bin/new.dll", 10000)}, 1, 10000},
      {"a replaced file: the growth only", {{u"Bin/a.exe", 6000}}, {Whole(u"Bin/a.exe", 10000)}, 1,
       4000},
      {"a file that shrinks frees room for the next",
       {{u"Bin/a.exe", 9000}},
       {Join({Whole(u"Bin/a.exe", 1000), Whole(u"Bin/b.dll", 5000)})},
       1,
       0},
      {"the peak comes before a later shrink",
       {{u"Bin/b.dll", 9000}},
       {Join({Whole(u"Bin/a.exe", 5000), Whole(u"Bin/b.dll", 1000)})},
       1,
       5000},
      {"in place within the file: nothing", {{u"Data/pack0.pak", 100000}},
       {InPlace(u"Data/pack0.pak", 4096, 500)}, 1, 0},
      {"in place past the end: the growth", {{u"Data/pack0.pak", 100000}},
       {InPlace(u"Data/pack0.pak", 99900, 600)}, 1, 500},
      {"in place far past the end: the gap counts", {{u"Data/pack0.pak", 1000}},
       {InPlace(u"Data/pack0.pak", 5000, 100)}, 1, 4100},
      {"in place onto a file an earlier record made",
       {},
       {Join({Whole(u"Maps/m1.map", 3000), InPlace(u"Maps/m1.map", 2000, 2000)})},
       1,
       4000},
      {"two runs of one file: the second sees the first's end",
       {{u"Data/pack0.pak", 1000}},
       {Join({InPlace(u"Data/pack0.pak", 1000, 100), InPlace(u"Data/pack0.pak", 1050, 100)})},
       1,
       150},
      {"one file under names that differ in case and separator",
       {{u"Bin/a.exe", 8000}},
       {Join({Whole(u"Bin/a.exe", 9000), Whole(u"bin\\A.EXE", 9500)})},
       1,
       1500},
      {"one file under names that differ in a letter's case beyond ASCII",
       {},
       {Join({Whole(u"Data/\u00E9.pak", 9000), Whole(u"Data/\u00C9.PAK", 9500)})},
       1,
       9500},
      {"two files under names that only look alike (dotless i, long s)",
       {},
       {Join({Whole(u"Data/\u0131.pak", 3000), Whole(u"Data/I.pak", 4000), Whole(u"Data/\u017F.pak", 2000),
              Whole(u"Data/S.pak", 1000)})},
       1,
       10000},
      {"across payloads in install order",
       {},
       {Whole(u"Bin/a.exe", 7000), Join({Whole(u"Bin/a.exe", 1000), Whole(u"Bin/b.exe", 2000)})},
       1,
       7000},
      {"sizes rounded up to clusters", {{u"Bin/a.exe", 4097}}, {Whole(u"Bin/a.exe", 8193)}, 4096,
       4096},
      {"a small file takes a whole cluster", {}, {Whole(u"Docs/readme.txt", 49)}, 4096, 4096},
      {"an empty new file takes nothing", {}, {Whole(u"Docs/empty.txt", 0)}, 4096, 0},
      {"an image claiming more than its bytes can decode to: the applier stops before the file",
       {{u"Bin/a.exe", 6000}},
       {Join({Whole(u"Bin/b.exe", 100),
              WholeFileRecord(u"Bin/a.exe", AssembleImage(uint64_t{1} << 30, 1u << 30, {Bytes(10, 0x5D)}))})},
       1,
       100},
  };
  for (const Case& c : cases) {
    // The context pointer is not const but c is, hence a copy, which must outlive the calls to
    // space.
    Sizes today = c.today;
    // One object takes all payloads of a case, so sizes carry over: a.exe drops from 7000 to 1000,
    // b.exe adds 2000, and the peak stays 7000.
    InstallSpace space(SizeFromMap, &today, c.cluster);
    for (const Bytes& payload : c.payloads) {
      EXPECT_EQ(space.AddPayload(payload.data(), static_cast<uint32_t>(payload.size())), FAULT_NONE)
          << c.name;
    }
    EXPECT_EQ(space.peak(), c.peak) << c.name;
  }
}

TEST(InstallSpace, TodaysSizeIsAskedOncePerFile) {
  struct Counted {
    int calls = 0;
  } counted;
  auto size = [](const char16_t*, uint64_t* bytes, void* context) {
    ++static_cast<Counted*>(context)->calls;
    *bytes = 100;
    return true;
  };
  InstallSpace space(size, &counted, 1);
  const Bytes blob = Join({InPlace(u"Data/a.pak", 0, 10), InPlace(u"data/A.pak", 200, 10),
                           Whole(u"Data/b.pak", 50)});
  ASSERT_EQ(space.AddPayload(blob.data(), static_cast<uint32_t>(blob.size())), FAULT_NONE);
  EXPECT_EQ(counted.calls, 2);
  EXPECT_EQ(space.peak(), 110u);
}

// The peak stays readable after a fault. If the cut record counted as well, it would be 3100.
TEST(InstallSpace, ARecordThatDoesNotReadEndsTheWalkWithItsFault) {
  Sizes today;
  InstallSpace space(SizeFromMap, &today, 1);
  const Bytes blob = Join({Whole(u"Bin/a.exe", 3000), InPlace(u"Data/pack0.pak", 0, 100)});
  // Cut inside the second record's data: the first still counts.
  ASSERT_EQ(space.AddPayload(blob.data(), static_cast<uint32_t>(blob.size() - 1)), FAULT_CUT_DATA);
  EXPECT_EQ(space.peak(), 3000u);
}

// The first in-place record that the game as it stands then cannot take:
// a target that is not there and that no earlier record makes, or a write
// that starts past the end (zeros between: not the file the patch was made
// from). A file that grows is written from its old end on, as qpatch build
// writes it.
TEST(InstallSpace, InPlaceRecordsOverTheGameAsTheInstallLeavesIt) {
  struct Case {
    const char* name;
    Sizes today;
    std::vector<Bytes> payloads;
    InPlaceFault fault;
  };
  const Case cases[] = {
      {"inside the file",
       {{u"Data/pack0.pak", 1000}},
       {InPlace(u"Data/pack0.pak", 10, 100)},
       InPlaceFault::kNone},
      {"from its end on: it grows",
       {{u"Data/pack0.pak", 1000}},
       {InPlace(u"Data/pack0.pak", 1000, 100)},
       InPlaceFault::kNone},
      {"one byte past its end",
       {{u"Data/pack0.pak", 1000}},
       {InPlace(u"Data/pack0.pak", 1001, 100)},
       InPlaceFault::kPastEnd},
      {"an archive cut short",
       {{u"Data/pack0.pak", 500}},
       {Join({InPlace(u"Data/pack0.pak", 10, 100), InPlace(u"Data/pack0.pak", 900, 100)})},
       InPlaceFault::kPastEnd},
      {"onto an empty file",
       {{u"Data/pack0.pak", 0}},
       {InPlace(u"Data/pack0.pak", 0, 100)},
       InPlaceFault::kNone},
      {"past the end of an empty file",
       {{u"Data/pack0.pak", 0}},
       {InPlace(u"Data/pack0.pak", 1, 100)},
       InPlaceFault::kPastEnd},
      {"growth in steps, each from the end the one before left",
       {{u"Data/pack0.pak", 1000}},
       {InPlace(u"Data/pack0.pak", 1000, 100), InPlace(u"DATA\\PACK0.PAK", 1100, 100)},
       InPlaceFault::kNone},
      {"a step that skips one",
       {{u"Data/pack0.pak", 1000}},
       {Join({InPlace(u"Data/pack0.pak", 1000, 100), InPlace(u"Data/pack0.pak", 1200, 100)})},
       InPlaceFault::kPastEnd},
      {"a target that is not there", {}, {InPlace(u"Data/pack0.pak", 0, 100)}, InPlaceFault::kNoTarget},
      {"one an earlier payload creates",
       {},
       {Whole(u"Data/pack0.pak", 5000), InPlace(u"data/pack0.pak", 5000, 100)},
       InPlaceFault::kNone},
      {"past the end of one an earlier record creates",
       {},
       {Join({Whole(u"Data/pack0.pak", 5000), InPlace(u"Data/pack0.pak", 5001, 100)})},
       InPlaceFault::kPastEnd},
      {"a whole file that shrinks it first",
       {{u"Data/pack0.pak", 9000}},
       {Join({Whole(u"Data/pack0.pak", 100), InPlace(u"Data/pack0.pak", 8000, 100)})},
       InPlaceFault::kPastEnd},
      {"the first fault is the one kept",
       {{u"Data/pack0.pak", 100}},
       {Join({InPlace(u"Data/pack0.pak", 200, 1), InPlace(u"Data/gone.pak", 0, 1)})},
       InPlaceFault::kPastEnd},
      {"past an image that will not open: the applier stops there",
       {},
       {Join({WholeFileRecord(u"Bin/a.exe", Bytes(5, 0)), InPlace(u"Data/gone.pak", 0, 1)})},
       InPlaceFault::kNone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sizes today = c.today;
    InstallSpace space(SizeFromMap, &today, 1);
    for (const Bytes& payload : c.payloads) {
      ASSERT_EQ(space.AddPayload(payload.data(), static_cast<uint32_t>(payload.size())), FAULT_NONE);
    }
    EXPECT_EQ(space.inPlaceFault(), c.fault);
  }
}

// The in-place claim reaches the cap from an empty file; the image claiming
// 2^62 bytes in 12 is one the block stream refuses, so it adds nothing.
TEST(InstallSpace, DamagedClaimsDoNotOverflow) {
  Sizes today{{u"Data/pack0.pak", 0}};
  InstallSpace space(SizeFromMap, &today, 4096);
  // In 64 bits this offset plus 100 wraps to 94, which would pass for a tiny file inside one
  // cluster.
  const Bytes blob = Join({InPlace(u"Data/pack0.pak", UINT64_MAX - 5, 100),
                           WholeFileRecord(u"Bin/a.exe",
                                           AssembleImage(uint64_t{1} << 62, 1u << 31, {})),
                           WholeFileRecord(u"Bin/b.exe", Bytes(5, 0))});
  ASSERT_EQ(space.AddPayload(blob.data(), static_cast<uint32_t>(blob.size())), FAULT_NONE);
  // The lower bound shows that the in-place end did not wrap; the upper one shows that the refused
  // 2^62 claim was not added.
  EXPECT_GE(space.peak(), uint64_t{1} << 60);
  EXPECT_LT(space.peak(), uint64_t{1} << 62);
}

}  // namespace
}  // namespace qpatch::testing

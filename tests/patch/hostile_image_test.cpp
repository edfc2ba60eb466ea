// Images whose header or table claims far more than the record holds: the
// claim is checked against the bytes the record has left before anything is
// allocated for it, so a few bytes never ask the heap for gigabytes.
#include <gtest/gtest.h>

#include <string>

#include "format/image_header.h"
#include "patch/apply_records.h"
#include "tests/patch/patch_fixture.h"
#include "tests/support/block_image.h"
#include "tests/support/checking_alloc.h"

namespace qpatch {
namespace {

using testing::Bytes;
using testing::Harness;
using testing::ReadFileBytes;
using testing::WholeFileRecord;
using testing::WriteFileBytes;

Bytes Header(uint64_t size, uint32_t blockSize, std::initializer_list<uint32_t> table) {
  Bytes image;
  AppendImageHeader(image, size, blockSize);
  for (uint32_t entry : table) AppendImageTableEntry(image, entry);
  return image;
}

TEST(HostileImages, ClaimsBeyondTheRecordAllocateNothingForThem) {
  Bytes blockClaim = Header(10, 4096, {0xFFFFFFF0});
  blockClaim.insert(blockClaim.end(), {0x5D, 0, 0, 1, 0});
  struct Case {
    const char* name;
    Bytes image;
    bool created;  // the target was created (and is left empty) before the fault showed
  };
  const Case cases[] = {
      // 4 x N + 1 still fits the 32-bit allocation size: 4 GiB for the table.
      {"table of 4 GiB", Header(0x3FFFFF00, 1, {5}), false},
      {"table of 1 MiB behind a 16-byte image", Header(uint64_t{1} << 30, 4096, {5}), false},
      {"a block of 4 GiB", blockClaim, true},
      // The publisher's trial: a 1 GiB file claimed in a block of a few bytes.
      {"1 GiB in one block of a few bytes",
       testing::AssembleImage(uint64_t{1} << 30, 1u << 30, {testing::EncodeLzmaBlock(Bytes(100, 'x'), 4096)}),
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    WriteFileBytes(h / "t.dat", Bytes(50, 0x99));
    testing::CheckingAllocHooks hooks;
    EXPECT_EQ(h.Apply(WholeFileRecord(u"t.dat", c.image)), APPLY_CORRUPT);
    EXPECT_EQ(hooks.liveBlocks(), 0u);
    // The fields, the cache of one block and the path: nothing near the claim.
    EXPECT_LT(hooks.peakLiveBytes(), 64u * 1024);
    EXPECT_EQ(ReadFileBytes(h / "t.dat"), c.created ? Bytes{} : Bytes(50, 0x99));
  }
}

// A file far smaller than its block size costs what it holds, on the
// writer's block stream alone and with decoders running ahead: the cache and
// the slots hold the file's share of its block, not the block size.
TEST(HostileImages, ASmallFileInHugeBlocksCostsWhatItHolds) {
  const Bytes file = testing::SampleData(100, 4);
  const Bytes image = testing::AssembleImage(file.size(), 1u << 30, {testing::EncodeLzmaBlock(file, 4096)});
  const Bytes blob = testing::Join({WholeFileRecord(u"small.dat", image), WholeFileRecord(u"again.dat", image)});
  for (const uint32_t threads : {1u, 2u, 8u}) {
    SCOPED_TRACE(threads);
    Harness h;
    h.context.decodeThreads = threads;
    testing::CheckingAllocHooks hooks;
    EXPECT_EQ(h.Apply(blob), APPLY_OK);
    EXPECT_EQ(ReadFileBytes(h / "small.dat"), file);
    EXPECT_EQ(ReadFileBytes(h / "again.dat"), file);
    EXPECT_EQ(hooks.liveBlocks(), 0u);
    EXPECT_LT(hooks.peakLiveBytes(), 64u << 20);
  }
}

}  // namespace
}  // namespace qpatch

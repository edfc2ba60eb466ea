#include <gtest/gtest.h>

#include <string_view>
#include <vector>

#include "format/image_header.h"
#include "format/record.h"
#include "fuzz/fuzz_alloc.h"
#include "fuzz/record_bounds.h"
#include "stream/alloc_hooks.h"

namespace qpatch::fuzz {
namespace {

using Bytes = std::vector<uint8_t>;

constexpr size_t kRootUnits = 40;
// What every record may take: its joined path and the streams' records.
constexpr uint64_t kAny = 2 * (kRootUnits + kNameUnits) + kStreamFields;

Bytes InPlace(std::u16string_view name, const Bytes& data) {
  Bytes out;
  AppendRecordHeader(out, RECORD_IN_PLACE, name, data.size(), 0);
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

// A whole-file record whose image is header (its first cut bytes, all when
// cut is 0) then tail bytes of 0xFF.
Bytes Whole(std::u16string_view name, uint64_t size, uint32_t blockSize, size_t tail, size_t cut = 0) {
  Bytes image;
  AppendImageHeader(image, size, blockSize);
  if (cut != 0) image.resize(cut);
  image.resize(image.size() + tail, 0xFF);
  Bytes out;
  AppendRecordHeader(out, RECORD_WHOLE_FILE, name, image.size(), 0);
  out.insert(out.end(), image.begin(), image.end());
  return out;
}

// A whole-file record whose image holds one 5-byte block that opens with
// propertyByte (data that stops at once).
Bytes WholeWithBlock(std::u16string_view name, uint64_t size, uint32_t blockSize, uint8_t propertyByte) {
  Bytes image;
  AppendImageHeader(image, size, blockSize);
  AppendImageTableEntry(image, kBlockPropsBytes);
  image.insert(image.end(), {propertyByte, 0, 0, 1, 0});
  Bytes out;
  AppendRecordHeader(out, RECORD_WHOLE_FILE, name, image.size(), 0);
  out.insert(out.end(), image.begin(), image.end());
  return out;
}

Bytes Join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

std::vector<uint64_t> Bounds(const Bytes& blob) {
  return RecordAllocationBounds(blob.data(), static_cast<uint32_t>(blob.size()), kRootUnits);
}

// The bound once was the largest 4-byte value anywhere in the blob: about
// 4 GiB for the 0xFF bytes here, so it bound nothing.
TEST(RecordAllocationBounds, EachRecordIsBoundByWhatItCanJustify) {
  struct Case {
    const char* what;
    Bytes blob;
    std::vector<uint64_t> bounds;
  };
  const Bytes ones(64, 0xFF);
  const Case cases[] = {
      {"in-place data widen nothing", InPlace(u"a.pak", ones), {kAny}},
      {"a whole file: its data and a cache of its size, below the block size; a block cut short "
       "is never decoded",
       Whole(u"b.dat", 1000, 65536, 20), {kAny + 32 + 1000}},
      {"each record keeps its own bound",
       Join({InPlace(u"a.pak", ones), Whole(u"b.dat", 100000, 65536, 30), InPlace(u"c", {1})}),
       {kAny, kAny + 42 + 65536, kAny}},
      {"a size its bytes cannot decode to opens no stream", Whole(u"b.dat", 1 << 20, 1 << 20, 8),
       {kAny + 20}},
      {"a cut image header opens no stream", Whole(u"b.dat", 1000, 65536, 0, 7), {kAny + 7}},
      {"a whole block adds the decoder's state for its property byte (lc 3, lp 0)",
       WholeWithBlock(u"b.dat", 1000, 65536, 0x5D), {kAny + 21 + 1000 + 2 * (0x300 << 3) + 4096}},
      {"the largest state: lc 8, lp 4", WholeWithBlock(u"b.dat", 1000, 65536, 4 * 9 + 8),
       {kAny + 21 + 1000 + 2 * (0x300 << 12) + 4096}},
      {"a property byte above 224 is refused before the decoder allocates",
       WholeWithBlock(u"b.dat", 1000, 65536, 225), {kAny + 21 + 1000}},
      {"nothing for a record that does not read, nor after it",
       Join({InPlace(u"a.pak", ones), Bytes{0, 5, 0}}), {kAny}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Bounds(c.blob), c.bounds);
  }
}

#if GTEST_HAS_DEATH_TEST
// The hooks ask for the bound at every request, so it follows the record
// being applied.
TEST(RecordAllocationBounds, TheHooksStopARequestAboveTheCurrentRecordsBound) {
  const Bytes blob = Join({InPlace(u"a.pak", Bytes(64, 0xFF)), Whole(u"b.dat", 1000, 65536, 20)});
  const std::vector<uint64_t> bounds = Bounds(blob);
  ASSERT_EQ(bounds.size(), 2u);
  size_t current = 0;
  {
    FuzzAllocHooks hooks([&] { return bounds[current]; }, 32u << 20);
    void* fits = HookAllocate(static_cast<uint32_t>(bounds[0]));
    ASSERT_NE(fits, nullptr);
    HookFree(static_cast<uint32_t>(bounds[0]), fits);
    current = 1;
    void* larger = HookAllocate(static_cast<uint32_t>(bounds[0] + 1));
    ASSERT_NE(larger, nullptr);
    HookFree(static_cast<uint32_t>(bounds[0] + 1), larger);
  }
  EXPECT_DEATH(
      {
        FuzzAllocHooks hooks([&] { return bounds[0]; }, 32u << 20);
        (void)HookAllocate(static_cast<uint32_t>(bounds[0] + 1));
      },
      "an allocation larger than the input can justify");
}
#endif

}  // namespace
}  // namespace qpatch::fuzz

// The command line's apply over real LZMA payloads: a record that stops it
// is named with why, and memory that runs out is told as such, not as a
// damaged payload, though the applier's result is APPLY_CORRUPT either way.
#include "authoring/apply_payloads.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/patch/patch_fixture.h"
#include "tests/support/block_image.h"
#include "tests/support/checking_alloc.h"

namespace qpatch::authoring {
namespace {

using testing::Bytes;

TEST(ApplyPayloads, AStopNamesTheRecordAndWhetherMemoryRanOut) {
  const Bytes data = testing::SampleData(200000, 7);
  const Bytes image = testing::MakeBlockImage(data, 65536);
  Bytes cut = image;
  cut.resize(cut.size() - 40);  // the last block's bytes cut short, the table as it was
  struct Case {
    const char* name;
    Bytes blob;
    uint64_t failAllocation;  // 0: none fails
    int result;
    std::string reason;
  };
  const Case cases[] = {
      {"applies", testing::WholeFileRecord(u"a.dat", image), 0, APPLY_OK, ""},
      {"memory runs out at the first allocation", testing::WholeFileRecord(u"a.dat", image), 1, APPLY_CORRUPT,
       "record 0 (whole \"a.dat\") at byte 0: out of memory (APPLY_CORRUPT)"},
      {"memory runs out in the decoder", testing::WholeFileRecord(u"a.dat", image), 3, APPLY_CORRUPT,
       "record 0 (whole \"a.dat\") at byte 0: out of memory (APPLY_CORRUPT)"},
      {"a damaged image with memory to spare", testing::WholeFileRecord(u"a.dat", cut), 0, APPLY_CORRUPT,
       "record 0 (whole \"a.dat\") at byte 0: the file image cannot be read or decodes short "
       "(APPLY_CORRUPT)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::Harness h;
    ApplyStop stop;
    {
      testing::CheckingAllocHooks hooks;
      hooks.FailAllocation(c.failAllocation);
      const PayloadBytes payload{"payload-1601.bin", c.blob};
      stop = ApplyPayloads(h.context, {&payload, 1}, {}, {});
      EXPECT_EQ(hooks.liveBlocks(), 0u);
    }
    EXPECT_EQ(stop.result, c.result);
    EXPECT_EQ(stop.problem.reason, c.reason);
    if (c.result != APPLY_OK) {
      EXPECT_EQ(stop.problem.detail, "payload-1601.bin");
    }
  }
}

}  // namespace
}  // namespace qpatch::authoring

// The install loop of qpatch apply and verify over real LZMA payloads: a
// record that stops it is named with why, memory that runs out is told as
// such (not as a damaged payload, though the applier's result is
// APPLY_CORRUPT either way), and handing back what the applier has worked
// through (letting those pages go) installs the same files with the same
// progress.
#include "authoring/verify/apply_payloads.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "authoring/system/platform.h"
#include "format/record.h"
#include "format/utf16.h"
#include "pe/image_file.h"
#include "tests/authoring/tree_fixture.h"
#include "tests/patch/patch_fixture.h"
#include "tests/support/block_image.h"
#include "tests/support/checking_alloc.h"

namespace qpatch::authoring {
namespace {

using testing::Bytes;

// Builds payload records in memory and drives ApplyPayloads over them, once through real files and
// once through in-memory blobs. The first test saves the records as payload files, opens them as
// PayloadFile views and installs them through ApplyInto into fresh folders, with and without a
// callback that takes back finished bytes, then compares the folders and the parts handed back.
// The second test feeds one record per case through a harness while allocations are counted and
// can be made to fail. Payload views point into memory owned elsewhere, so the files or blobs must
// outlive each run.
Bytes Record(uint8_t kind, std::u16string_view name, uint64_t offset, const Bytes& data) {
  Bytes record;
  AppendRecordHeader(record, kind, name, data.size(), offset);
  record.insert(record.end(), data.begin(), data.end());
  return record;
}

// The same seed gives the same bytes on each run, so the expected contents can be held beside the
// payload. Random bytes barely compress, which keeps the encoded record about as long as its data.
Bytes Noise(size_t n, unsigned seed) {
  std::mt19937 random(seed);
  Bytes out(n);
  for (uint8_t& b : out) b = static_cast<uint8_t>(random());
  return out;
}

// A file that cannot be opened reads as empty, so a file that was not installed shows up as a
// mismatch with its expected bytes.
Bytes ReadBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// The spans in handed are views into the payloads, not copies: they can be compared only while the
// payloads' memory stays in place.
struct Applied {
  ApplyStop stop;
  int32_t steps = 0;
  std::vector<std::span<const uint8_t>> handed;
};

Applied ApplyInto(const fs::path& root, std::span<const PayloadBytes> payloads, uint32_t threads,
                  bool handBack) {
  // The root goes in as UTF-16 and with its separator already at the end.
  std::u16string gameRoot;
  EXPECT_TRUE(AppendUtf16(PathToUtf8(root), gameRoot));
  gameRoot += kPathSeparator;
  ApplyProgress progress{};
  progress.bytesPerStep = 4096;
  Applied run;
  FolderNames folders;
  const ApplyContext context{.gameRoot = gameRoot,
                             .files = &kNativeFileOps,
                             .filesContext = &folders,
                             .step = [](void* steps) { ++*static_cast<int32_t*>(steps); },
                             .stepContext = &run.steps,
                             .cancelRequested = nullptr,
                             .progress = &progress,
                             .position = nullptr,
                             .decodeThreads = threads};
  // Left empty unless handBack is set, so a plain run passes a callback with no target.
  std::function<void(std::span<const uint8_t>)> doneWith;
  if (handBack) {
    doneWith = [&](std::span<const uint8_t> part) {
      run.handed.push_back(part);
      pe::ReleaseMappedPages(part);
    };
  }
  run.stop = ApplyPayloads(context, payloads, {}, {}, doneWith);
  return run;
}

// The payloads depend on their order: the first writes a.dat whole, the second patches bytes 1000
// to 70999 of that same file and then adds b.dat. Sizes are no multiples of the block size, so
// last blocks are short: 300000 bytes in blocks of 65536 make four full blocks and one of 37856.
TEST(ApplyPayloads, HandingBackWhatWasReadInstallsTheSame) {
  ScratchFolder scratch("apply-payloads");
  const Bytes first = testing::SampleData(300000, 3);
  const Bytes second = Noise(200000, 4);
  const Bytes patch = Noise(70000, 5);
  const Bytes payloadBytes[] = {
      Record(RECORD_WHOLE_FILE, u"Data/a.dat", 0, testing::MakeBlockImage(first, 65536)),
      [&] {
        Bytes p = Record(RECORD_IN_PLACE, u"Data/a.dat", 1000, patch);
        const Bytes whole = Record(RECORD_WHOLE_FILE, u"b.dat", 0, testing::MakeBlockImage(second, 32768));
        p.insert(p.end(), whole.begin(), whole.end());
        return p;
      }(),
  };
  // Keeps the opened files alive for the whole test, since payloads holds only pointers and sizes
  // taken from them.
  std::vector<std::unique_ptr<PayloadFile>> files;
  std::vector<PayloadBytes> payloads;
  for (size_t i = 0; i < std::size(payloadBytes); ++i) {
    const fs::path path = scratch / ("payload-" + std::to_string(1601 + i) + ".bin");
    WriteTreeFile(path, payloadBytes[i]);
    files.push_back(std::make_unique<PayloadFile>());
    ASSERT_EQ(files.back()->Open(PathToUtf8(path)), "");
    payloads.push_back({path.filename().string(), {files.back()->data(), files.back()->size()}});
  }
  Bytes expectedA = first;
  std::copy(patch.begin(), patch.end(), expectedA.begin() + 1000);
  for (const uint32_t threads : {1u, 4u}) {
    SCOPED_TRACE(threads);
    // Each thread count and mode gets its own folder, so files left by an earlier run cannot make
    // a later one pass.
    const fs::path kept = scratch / ("kept-" + std::to_string(threads));
    const fs::path handed = scratch / ("handed-" + std::to_string(threads));
    fs::create_directories(kept);
    fs::create_directories(handed);
    const Applied plain = ApplyInto(kept, payloads, threads, false);
    const Applied back = ApplyInto(handed, payloads, threads, true);
    ASSERT_EQ(plain.stop.result, APPLY_OK);
    ASSERT_EQ(back.stop.result, APPLY_OK);
    EXPECT_EQ(back.steps, plain.steps);
    EXPECT_GT(back.steps, 10);
    for (const fs::path& root : {kept, handed}) {
      EXPECT_EQ(ReadBytes(root / "Data/a.dat"), expectedA);
      EXPECT_EQ(ReadBytes(root / "b.dat"), second);
    }
    // Each payload once, in order, from its start to its end, in several parts.
    size_t part = 0;
    // The index part runs on across payloads while next restarts at each payload's first byte.
    // Equal addresses prove that parts neither overlap nor leave a gap. If the parts run out
    // early, next stops short of the end and the check after the loop fails.
    for (const PayloadBytes& p : payloads) {
      const uint8_t* next = p.bytes.data();
      size_t parts = 0;
      for (; part < back.handed.size() && next != p.bytes.data() + p.bytes.size(); ++part, ++parts) {
        ASSERT_EQ(back.handed[part].data(), next);
        next += back.handed[part].size();
      }
      EXPECT_EQ(next, p.bytes.data() + p.bytes.size());
      EXPECT_GT(parts, 1u);
    }
    EXPECT_EQ(part, back.handed.size());
  }
}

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
  // Failing allocations are counted from 1, so the first and the third are refused here; both must
  // give the same reason text. The cut image fails with no refused allocation and must give a
  // different reason under the same result code.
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
      // The hooks stand only for this block, and the live count is read before they go, so a block
      // leaked on a failure path is caught too.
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

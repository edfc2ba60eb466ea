// The whole-file records written over the payload writer: blocks handed in
// and blocks kept interleave in each file's order, an empty file's record
// goes in when its turn comes, and the records read back as the installer
// walks them, each image's table telling its blocks.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "authoring/builder/payload_writer.h"
#include "authoring/system/file_io.h"
#include "format/image_header.h"
#include "format/patch_folder.h"
#include "format/record.h"
#include "tests/authoring/tree_fixture.h"

namespace qpatch::authoring {
namespace {

constexpr uint32_t kBlock = kMinBlockSize;

std::vector<uint8_t> BlockBytes(char file, uint64_t block) {
  return std::vector<uint8_t>(10 + block, static_cast<uint8_t>(file + block));
}

struct Written {
  std::vector<std::string> events;
  std::vector<uint64_t> recordBytes;
};

// Files "a" (3 blocks, the middle one kept), "b" (empty) and "c" (2 blocks,
// both kept), written with maxTotal bytes at most.
BuildResult WriteThree(const fs::path& dir, uint64_t maxTotal, Written& out,
                       std::vector<std::vector<uint64_t>>& wanted) {
  fs::create_directories(dir);
  PayloadWriter payloads(dir, kMaxInstallerPayloadBytes, maxTotal);
  const char names[] = {'a', 'b', 'c'};
  WholeRecords::Events events{
      [&](size_t file, uint64_t block) {
        out.events.push_back(std::string("take ") + names[file] + std::to_string(block));
        return BlockBytes(names[file], block);
      },
      [&](size_t file, uint64_t block) {
        out.events.push_back(std::string("wrote ") + names[file] + std::to_string(block));
      },
      [&](size_t file, uint64_t bytes) {
        out.events.push_back(std::string("record ") + names[file]);
        out.recordBytes.push_back(bytes);
      }};
  WholeRecords whole(payloads, kBlock, events);
  wanted.push_back(whole.Add(0, {"a", u"a", 2 * uint64_t{kBlock} + 1}, [](uint64_t b) { return b == 1; }));
  wanted.push_back(whole.Add(1, {"b", u"b", 0}, [](uint64_t) { return true; }));
  wanted.push_back(whole.Add(2, {"c", u"c", 2 * uint64_t{kBlock}}, [](uint64_t) { return true; }));
  if (BuildResult r = whole.Flush(); r.code != EXIT_BUILD_OK) return r;
  out.events.push_back("hand a0");
  if (BuildResult r = whole.Block(BlockBytes('a', 0)); r.code != EXIT_BUILD_OK) return r;
  out.events.push_back("hand a2");
  if (BuildResult r = whole.Block(BlockBytes('a', 2)); r.code != EXIT_BUILD_OK) return r;
  std::vector<OutputSummary> outputs;
  return payloads.Finish(outputs);
}

TEST(WholeRecords, KeptAndHandedBlocksGoInEachFilesOrder) {
  const ScratchFolder dir("whole-records");
  Written written;
  std::vector<std::vector<uint64_t>> wanted;
  const BuildResult result = WriteThree(dir.path(), kMaxInstallerPatchBytes, written, wanted);
  ASSERT_EQ(result.code, EXIT_BUILD_OK) << ProblemText(result.problem);
  EXPECT_EQ(wanted, (std::vector<std::vector<uint64_t>>{{0, 2}, {}, {}}));
  EXPECT_EQ(written.events, (std::vector<std::string>{"hand a0", "wrote a0", "take a1", "wrote a1", "hand a2",
                                                      "wrote a2", "record a", "record b", "take c0",
                                                      "wrote c0", "take c1", "wrote c1", "record c"}));

  std::string blob;
  ASSERT_TRUE(ReadWholeFile(dir / PayloadFileName(kFirstPayloadId), blob));
  const auto* bytes = reinterpret_cast<const uint8_t*>(blob.data());
  RecordCursor cursor(bytes, static_cast<uint32_t>(blob.size()));
  const struct {
    char16_t name;
    std::vector<uint64_t> blocks;
  } expected[] = {{u'a', {0, 1, 2}}, {u'b', {}}, {u'c', {0, 1}}};
  uint64_t total = 0;
  for (size_t i = 0; i < std::size(expected); ++i) {
    SCOPED_TRACE(i);
    PatchRecord record;
    const uint32_t at = cursor.offset();
    ASSERT_EQ(cursor.Next(&record), FAULT_NONE);
    EXPECT_EQ(record.kind, RECORD_WHOLE_FILE);
    EXPECT_EQ(RecordName(record), std::u16string(1, expected[i].name));
    EXPECT_EQ(cursor.offset() - at, written.recordBytes[i]);
    total += written.recordBytes[i];
    // The image's head, then its blocks as they were made, in order.
    std::vector<uint8_t> blocks;
    for (const uint64_t b : expected[i].blocks) {
      const std::vector<uint8_t> one = BlockBytes(static_cast<char>(expected[i].name), b);
      blocks.insert(blocks.end(), one.begin(), one.end());
    }
    const uint64_t head = ImageHeadBytes(expected[i].blocks.size());
    ASSERT_EQ(record.dataSize, head + blocks.size());
    EXPECT_EQ(std::vector<uint8_t>(record.data + head, record.data + record.dataSize), blocks);
  }
  EXPECT_TRUE(cursor.AtEnd());
  EXPECT_EQ(total, blob.size());
}

// A block that would pass the patch's most bytes ends the records with the
// writer's refusal.
TEST(WholeRecords, TheWritersRefusalEndsThem) {
  const ScratchFolder dir("whole-records-full");
  Written written;
  std::vector<std::vector<uint64_t>> wanted;
  const BuildResult result = WriteThree(dir.path(), 40, written, wanted);
  EXPECT_EQ(result.code, EXIT_BUILD_BAD_INPUT);
  EXPECT_EQ(result.problem.code, ProblemCode::kPatchGrownPast);
  EXPECT_TRUE(written.recordBytes.empty());
}

}  // namespace
}  // namespace qpatch::authoring

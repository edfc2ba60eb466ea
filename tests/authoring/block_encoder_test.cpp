// The block encoder against the real reader: images made from files on disk
// on one or several threads are the same bytes and decode, through
// OpenBlockStream, to the file.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "authoring/block_encoder.h"
#include "authoring/file_io.h"
#include "authoring/lzma_encoder.h"
#include "format/image_header.h"
#include "stream/block_stream.h"
#include "stream/memory_stream.h"
#include "stream/stream.h"
#include "tests/support/block_image.h"

namespace qpatch::authoring {
namespace {

using testing::Bytes;

constexpr uint32_t kBlock = 65536;

class BlockEncoderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("qpatch-encoder-" + std::to_string(std::random_device()()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path Write(const char* name, const Bytes& data) {
    const fs::path path = dir_ / name;
    EXPECT_TRUE(WriteWholeFile(path, {reinterpret_cast<const char*>(data.data()), data.size()}));
    return path;
  }

  // The image of the file as qpatch build assembles it.
  Bytes Image(const fs::path& path, uint64_t size, int threads, std::string* error = nullptr) {
    std::vector<BlockJob> jobs;
    for (uint64_t at = 0; at < size; at += kBlock) {
      jobs.push_back({&path, at, static_cast<uint32_t>(std::min<uint64_t>(kBlock, size - at)),
                      BlockDictionarySize(size, kBlock)});
    }
    std::vector<Bytes> blocks;
    const std::string e = CompressBlocks(jobs, threads, 6, [&](size_t index, std::vector<uint8_t>& b) {
      EXPECT_EQ(index, blocks.size());
      blocks.push_back(std::move(b));
      return true;
    });
    if (error != nullptr) *error = e;
    EXPECT_TRUE(error != nullptr || e.empty()) << e;
    return testing::AssembleImage(size, kBlock, blocks);
  }

  fs::path dir_;
};

Bytes Decode(const Bytes& image) {
  Stream* memory = OpenMemoryStream(image.data(), static_cast<uint32_t>(image.size()));
  Stream* blocks = OpenBlockStream(memory);
  if (blocks == nullptr) {
    StreamRelease(memory);
    return {};
  }
  uint64_t size = 0;
  (void)StreamStat(blocks, &size, nullptr);
  Bytes out(size);
  uint64_t done = 0;
  while (done < size) {
    const uint32_t n = StreamRead(blocks, out.data() + done, static_cast<uint32_t>(std::min<uint64_t>(4096, size - done)));
    if (n == 0) break;
    done += n;
  }
  StreamRelease(blocks);
  out.resize(done);
  return out;
}

TEST_F(BlockEncoderTest, ImagesDecodeToTheFileAndDoNotDependOnThreads) {
  struct Case {
    const char* name;
    size_t size;
  };
  const Case cases[] = {
      {"one byte", 1},
      {"below the least dictionary", 1000},
      {"exactly one block", kBlock},
      {"several blocks and a short last one", 3 * kBlock + 12345},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes data = testing::SampleData(c.size, 7);
    const fs::path path = Write("file.bin", data);
    const Bytes one = Image(path, c.size, 1);
    EXPECT_EQ(Image(path, c.size, 4), one);
    EXPECT_EQ(Image(path, c.size, 4), one);
    EXPECT_EQ(Decode(one), data);
    // Every block carries 0x5D and the dictionary qpatch chose.
    const uint64_t first = ImageHeadBytes(ImageBlockCount(c.size, kBlock));
    EXPECT_EQ(one[first], kLzmaPropertyByte);
    EXPECT_EQ(LoadLe32(one.data() + first + 1), BlockDictionarySize(c.size, kBlock));
  }
}

TEST_F(BlockEncoderTest, AFileShorterThanItsJobsIsNamed) {
  const Bytes data = testing::SampleData(2 * kBlock, 3);
  const fs::path path = Write("shrinking.bin", data);
  std::string error;
  (void)Image(path, 3 * kBlock, 3, &error);
  EXPECT_NE(error.find("shrinking.bin"), std::string::npos) << error;
  EXPECT_NE(error.find("changed while it was being read"), std::string::npos) << error;
}

TEST_F(BlockEncoderTest, ConsumeCanStopEarly) {
  const fs::path path = Write("big.bin", testing::SampleData(20 * kBlock, 5));
  std::vector<BlockJob> jobs;
  for (uint64_t at = 0; at < 20 * kBlock; at += kBlock) jobs.push_back({&path, at, kBlock, kBlock});
  size_t seen = 0;
  EXPECT_EQ(CompressBlocks(jobs, 4, 6, [&](size_t, std::vector<uint8_t>&) { return ++seen < 2; }), "");
  EXPECT_EQ(seen, 2u);
}

}  // namespace
}  // namespace qpatch::authoring

// The block encoder against the real reader: images made from files on disk
// on one or several threads, at every level, are the same bytes and decode,
// through OpenBlockStream (the installer's LzmaDecode), to the file.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "authoring/builder/block_encoder.h"
#include "authoring/builder/lzma_encoder.h"
#include "authoring/system/file_io.h"
#include "format/image_header.h"
#include "stream/block_stream.h"
#include "stream/memory_stream.h"
#include "stream/stream.h"
#include "tests/support/block_image.h"

namespace qpatch::authoring {
namespace {

using testing::Bytes;

// lc 3, lp 0, pb 2: the installer's images carry it on every block up to level 6.
constexpr uint8_t kLzmaPropertyByte = 0x5D;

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
  Bytes Image(const fs::path& path, uint64_t size, int threads, std::string* error = nullptr,
              int level = kDefaultLzmaLevel) {
    std::vector<BlockJob> jobs;
    for (uint64_t at = 0; at < size; at += kBlock) {
      jobs.push_back({&path, at, static_cast<uint32_t>(std::min<uint64_t>(kBlock, size - at)),
                      BlockDictionarySize(size, kBlock)});
    }
    std::vector<Bytes> blocks;
    const std::string e =
        ProblemText(CompressBlocks(jobs, Jobs(threads), level, [&](size_t index, std::vector<uint8_t>& b) {
          EXPECT_EQ(index, blocks.size());
          blocks.push_back(std::move(b));
          return true;
        }));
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

// Files of the kinds a patch carries, read from disk: machine code (the
// library under test), text (the format's description) and game-like data.
struct RealFile {
  const char* name;
  Bytes data;
};
std::vector<RealFile> RealFiles() {
  auto read = [](const fs::path& path, uint64_t from, size_t most) {
    InputFile file;
    EXPECT_TRUE(file.Open(path)) << PathToUtf8(path);
    std::error_code error;
    const uint64_t size = fs::file_size(path, error);
    from = std::min(from, size);
    Bytes data(static_cast<size_t>(std::min<uint64_t>(most, size - from)));
    EXPECT_EQ(file.ReadAt(from, data), data.size());
    return data;
  };
  std::vector<RealFile> files;
  files.push_back({"object code", read(QPATCH_AUTHORING_LIBRARY, 1 << 20, 2 * kBlock + 4321)});
  files.push_back({"text", read(fs::path(QPATCH_SOURCE_DIR) / "docs" / "format.md", 0, 2 * kBlock)});
  files.push_back({"game-like", testing::SampleData(kBlock + 999, 11)});
  return files;
}

TEST_F(BlockEncoderTest, EverySettingOfEveryLevelDecodesThroughLzmaDecode) {
  std::vector<LzmaSettings> settings(std::begin(kLzmaPresets), std::end(kLzmaPresets));
  settings.insert(settings.end(), std::begin(kLzmaCandidates), std::end(kLzmaCandidates));
  for (const RealFile& file : RealFiles()) {
    ASSERT_FALSE(file.data.empty()) << file.name;
    const uint32_t dictionary = BlockDictionarySize(file.data.size(), kBlock);
    for (const LzmaSettings& s : settings) {
      SCOPED_TRACE(std::string(file.name) + ", preset " + std::to_string(s.preset) + (s.extreme ? "e" : "") +
                   " lc " + std::to_string(s.lc) + " lp " + std::to_string(s.lp) + " pb " + std::to_string(s.pb));
      // Within what the format and both encoders take: the property byte
      // the decoder reads, and lc + lp within liblzma's 4.
      EXPECT_LE(s.PropertyByte(), 224);
      EXPECT_LE(s.lc + s.lp, 4);
      EXPECT_LE(s.pb, 4);
      std::vector<Bytes> blocks;
      for (size_t at = 0; at < file.data.size(); at += kBlock) {
        const size_t n = std::min<size_t>(kBlock, file.data.size() - at);
        Bytes block;
        ASSERT_TRUE(EncodeLzmaBlock(std::span(file.data).subspan(at, n), dictionary, s, block));
        ASSERT_GE(block.size(), kBlockPropsBytes);
        EXPECT_EQ(block[0], s.PropertyByte());
        EXPECT_EQ(LoadLe32(block.data() + 1), dictionary);
        EXPECT_EQ(LzmaStateBytes(block[0]), 2 * (0x300u << (s.lc + s.lp)) + kLzmaStateBaseBytes);
        blocks.push_back(std::move(block));
      }
      const Bytes image = testing::AssembleImage(file.data.size(), kBlock, blocks);
      uint64_t faultBlock = 0;
      EXPECT_EQ(testing::CheckImageLayout(image.data(), image.size(), &faultBlock), IMAGE_OK);
      EXPECT_EQ(Decode(image), file.data);
    }
  }
}

TEST(LzmaLevels, EveryLevelIsItsOwnTradeAndNoneAboveSixLosesToSix) {
  EXPECT_TRUE(LevelSettings(-1).empty());
  EXPECT_TRUE(LevelSettings(kMaxLzmaLevel + 1).empty());
  auto same = [](const LzmaSettings& a, const LzmaSettings& b) {
    return a.preset == b.preset && a.extreme == b.extreme && a.PropertyByte() == b.PropertyByte();
  };
  for (int level = 0; level <= kMaxLzmaLevel; ++level) {
    SCOPED_TRACE(level);
    const auto settings = LevelSettings(level);
    if (level <= kDefaultLzmaLevel) {
      // The encoder's preset as ever, with the property byte of every
      // patch built before levels above 6 meant something.
      ASSERT_EQ(settings.size(), 1u);
      EXPECT_EQ(settings[0].preset, level);
      EXPECT_FALSE(settings[0].extreme);
      EXPECT_EQ(settings[0].PropertyByte(), kLzmaPropertyByte);
      continue;
    }
    // One setting more than the level below, which it starts with: its
    // blocks are never larger, and it starts with level 6 itself.
    const auto below = LevelSettings(level - 1);
    ASSERT_EQ(settings.size(), below.size() + 1);
    for (size_t i = 0; i < below.size(); ++i) EXPECT_TRUE(same(settings[i], below[i]));
    EXPECT_TRUE(same(settings[0], LevelSettings(kDefaultLzmaLevel)[0]));
    for (size_t i = 0; i < settings.size(); ++i) {
      for (size_t j = 0; j < i; ++j) EXPECT_FALSE(same(settings[i], settings[j])) << i << " repeats " << j;
    }
  }
}

TEST_F(BlockEncoderTest, AboveSixEveryBlockIsTheFirstSmallestWhateverTheThreads) {
  for (const RealFile& file : RealFiles()) {
    SCOPED_TRACE(file.name);
    const fs::path path = Write("file.bin", file.data);
    const uint32_t dictionary = BlockDictionarySize(file.data.size(), kBlock);
    const uint64_t size = file.data.size();
    const Bytes six = Image(path, size, 4);
    for (int level = kDefaultLzmaLevel + 1; level <= kMaxLzmaLevel; ++level) {
      SCOPED_TRACE(level);
      const Bytes one = Image(path, size, 1, nullptr, level);
      EXPECT_EQ(Image(path, size, 3, nullptr, level), one);
      EXPECT_EQ(Image(path, size, 8, nullptr, level), one);
      EXPECT_EQ(Decode(one), file.data);
      EXPECT_LE(one.size(), six.size());
      // Each block as its settings make it one by one: the first of the
      // smallest is the one kept.
      std::vector<Bytes> expected;
      for (uint64_t at = 0; at < size; at += kBlock) {
        const auto data = std::span(file.data).subspan(at, std::min<uint64_t>(kBlock, size - at));
        Bytes best;
        for (const LzmaSettings& s : LevelSettings(level)) {
          Bytes block;
          ASSERT_TRUE(EncodeLzmaBlock(data, dictionary, s, block));
          if (best.empty() || block.size() < best.size()) best = std::move(block);
        }
        expected.push_back(std::move(best));
      }
      EXPECT_EQ(one, testing::AssembleImage(size, kBlock, expected));
    }
  }
}

TEST_F(BlockEncoderTest, ALevelBeyondTheTableIsRefused) {
  const fs::path path = Write("small.bin", testing::SampleData(1000, 1));
  const BlockJob job{&path, 0, 1000, 4096};
  for (const int level : {-1, kMaxLzmaLevel + 1}) {
    bool consumed = false;
    const std::string error =
        ProblemText(CompressBlocks(std::span(&job, 1), Jobs(2), level, [&](size_t, std::vector<uint8_t>&) {
          consumed = true;
          return true;
        }));
    EXPECT_NE(error.find("no LZMA level " + std::to_string(level)), std::string::npos) << error;
    EXPECT_FALSE(consumed);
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
  EXPECT_TRUE(
      CompressBlocks(jobs, Jobs(4), 6, [&](size_t, std::vector<uint8_t>&) { return ++seen < 2; }).empty());
  EXPECT_EQ(seen, 2u);
}

// The builder adds the jobs of the choice's next round from consume, as
// the blocks before them come back: a list that grows while the workers run
// gives the blocks of the whole list, and a failing job added late ends the
// run with its error rather than leaving workers waiting for more.
TEST_F(BlockEncoderTest, JobsAddedWhileRunningGiveTheBlocksOfTheWholeList) {
  const uint64_t size = 13 * kBlock + 100;
  const fs::path path = Write("growing.bin", testing::SampleData(size, 11));
  const fs::path missing = dir_ / "missing.bin";
  const Bytes expected = Image(path, size, 1);
  const uint64_t blocks = (size + kBlock - 1) / kBlock;
  for (const bool failLate : {false, true}) {
    for (const int threads : {1, 2, 8}) {
      SCOPED_TRACE(::testing::Message() << "threads " << threads << (failLate ? ", failing late" : ""));
      BlockJobs jobs;
      size_t added = 0;
      // Each block consumed adds up to two more: the list runs ahead of the
      // consumer by a varying number of jobs, and ends with Close. The
      // failing job is the last one added, the list left open, so the
      // workers past it wait for jobs that never come unless the failure
      // lets them go.
      const uint64_t listed = failLate ? blocks - 1 : blocks;
      auto add = [&](size_t upTo) {
        for (; added < std::min<uint64_t>(upTo, listed); ++added) {
          const uint64_t at = added * kBlock;
          const bool fail = failLate && added == blocks - 2;
          jobs.Add({fail ? &missing : &path, at, static_cast<uint32_t>(std::min<uint64_t>(kBlock, size - at)),
                    BlockDictionarySize(size, kBlock)});
        }
        if (!failLate && added == blocks) jobs.Close();
      };
      add(1);
      std::vector<Bytes> got;
      const std::string error = ProblemText(
          CompressBlocks(jobs, Jobs(threads), kDefaultLzmaLevel, [&](size_t index, std::vector<uint8_t>& b) {
            EXPECT_EQ(index, got.size());
            got.push_back(std::move(b));
            add(2 * index + 3);
            return true;
          }));
      if (failLate) {
        EXPECT_NE(error.find("missing.bin"), std::string::npos) << error;
        EXPECT_EQ(got.size(), blocks - 2);
      } else {
        EXPECT_EQ(error, "");
        EXPECT_EQ(testing::AssembleImage(size, kBlock, got), expected);
      }
    }
  }
}

}  // namespace
}  // namespace qpatch::authoring

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <memory>
#include <string>
#include <vector>

#include "pe/image_file.h"
#include "pe/image_reader.h"
#include "tests/support/stub_seeds.h"

namespace qpatch::pe {
namespace {

using testing::StubSeed;

TEST(StubReader, ReadsAThreeLevelTreeAndRefusesOtherShapes) {
  struct Case {
    const char* seed;
    const char* error;  // a part of the message, or "" when the stub reads
    size_t resources;
  };
  const Case cases[] = {
      {"good-resources", "", 5},
      {"good-with-relocations", "", 2},
      {"good-empty-tree", "", 0},
      {"bad-not-mz", "not a Windows executable", 0},
      {"bad-cut-sections", "cut short", 0},
      {"bad-outside-entry", "outside the resource section", 0},
      {"bad-two-levels", "not three levels deep", 0},
      // The writer pads the output to the file alignment.
      {"fault-huge-file-alignment", "alignments are not powers of two", 0},
      // The writer rewrites the headers in place.
      {"fault-section-in-headers", "starts inside its headers", 0},
      // Entries that lead to one directory again would make n^3 resources.
      {"bad-shared-directory", "leads to one directory twice", 0},
      {"fault-shared-directory", "leads to one directory twice", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seed);
    Stub stub;
    const std::string error = ReadStub(StubSeed(c.seed), stub);
    if (*c.error == '\0') {
      EXPECT_EQ(error, "");
      EXPECT_EQ(stub.resources.size(), c.resources);
    } else {
      EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }
  }
}

TEST(StubReader, FindsEachResourceAndItsBytes) {
  Stub stub;
  ASSERT_EQ(ReadStub(StubSeed("good-resources"), stub), "");
  const ResourceKey qpatch = ResourceKey::Name(u"QPATCH");
  const Resource* payload = nullptr;
  for (const Resource& r : stub.resources) {
    if (r.type == qpatch && r.name == ResourceKey::Id(1601)) payload = &r;
  }
  ASSERT_NE(payload, nullptr);
  EXPECT_EQ(payload->language, 2048);
  ASSERT_EQ(payload->size, 8u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(stub.image.data()) + payload->stubOffset, 8),
            "\x01payload");
  // Named entries come before ids, in the loader's order.
  EXPECT_EQ(stub.resources.front().type, qpatch);
  EXPECT_EQ(stub.resources.front().name, ResourceKey::Name(u"NAMED"));
}

// pack checks an existing output through a mapping rather than a copy: for
// every seed, an empty file and a missing one, the mapped reading gives
// ReadImage's answer, and the same resources with the same bytes.
TEST(StubReader, ReadsAMappedImageAsItReadsACopy) {
  std::vector<std::filesystem::path> paths;
  for (const auto& entry : std::filesystem::directory_iterator(StubSeed(""))) paths.push_back(entry.path());
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() /
      ("qpatch-mapped-" + std::to_string(std::random_device()()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "empty.exe").close();
  paths.push_back(dir / "empty.exe");
  paths.push_back(dir / "missing.exe");
  for (const std::filesystem::path& path : paths) {
    SCOPED_TRACE(path.filename().string());
    Stub copied, mapped;
    MappedFile file;
    const std::string error = ReadImage(path, copied);
    ASSERT_EQ(MapImage(path, file, mapped), error);
    EXPECT_TRUE(mapped.image.empty());
    if (!error.empty()) continue;
    EXPECT_EQ(file.bytes().size(), copied.image.size());
    ASSERT_EQ(mapped.resources.size(), copied.resources.size());
    for (size_t i = 0; i < copied.resources.size(); ++i) {
      const Resource &a = copied.resources[i], &b = mapped.resources[i];
      EXPECT_TRUE(a.type == b.type && a.name == b.name && a.language == b.language);
      EXPECT_EQ(std::vector<uint8_t>(file.bytes().begin() + b.stubOffset,
                                     file.bytes().begin() + b.stubOffset + b.size),
                std::vector<uint8_t>(copied.image.begin() + a.stubOffset,
                                     copied.image.begin() + a.stubOffset + a.size));
    }
  }
  EXPECT_EQ(ReadImage(dir / "missing.exe", *std::make_unique<Stub>()), "the file cannot be opened");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace qpatch::pe

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "authoring/file_io.h"
#include "authoring/resource_writer.h"
#include "authoring/sha256.h"
#include "pe/image_checksum.h"
#include "tests/support/stub_seeds.h"

namespace qpatch::pe {
namespace {

using testing::StubSeed;

// Large outputs have their checksum summed in parts on threads of their
// own, cut wherever the part sizes fall: at every size, odd ones and empty
// payloads among them, the stamped checksum must be the one-pass sum, the
// digest that of the file, and the file complete before afterWrite runs,
// whose error is the writer's.
TEST(StubWriter, StampsTheOnePassChecksumAndTheFilesDigestAtAnySize) {
  struct Case {
    const char* name;
    std::vector<uint32_t> sizes;  // of the payloads added, in order
  };
  const Case cases[] = {
      {"one small payload", {7}},
      {"odd payloads across several parts", {(9u << 20) + 1, 3, (5u << 20) + 3}},
      {"an empty payload between large ones", {(17u << 20) + 5, 0, 4u << 20}},
  };
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() /
      ("qpatch-writer-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()));
  std::filesystem::create_directories(dir);
  Stub stub;
  ASSERT_EQ(ReadStub(StubSeed("good-resources"), stub), "");
  std::mt19937 random(11);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Resource> resources = stub.resources;
    for (size_t i = 0; i < c.sizes.size(); ++i) {
      std::string bytes(c.sizes[i], '\0');
      for (char& b : bytes) b = static_cast<char>(random());
      Resource r;
      r.type = ResourceKey::Name(u"TESTDATA");
      r.name = ResourceKey::Id(static_cast<uint16_t>(1 + i));
      r.size = c.sizes[i];
      r.file = dir / ("payload-" + std::to_string(i));
      ASSERT_TRUE(authoring::WriteWholeFile(r.file, bytes));
      resources.push_back(std::move(r));
    }
    const std::filesystem::path out = dir / "out.exe";
    uint64_t sizeSeenAfterWrite = 0;
    WrittenImage written;
    ASSERT_EQ(WriteWithResources(stub, resources, out, &written, [&] {
                sizeSeenAfterWrite = std::filesystem::file_size(out);
                return std::string();
              }),
              "");
    std::string image;
    ASSERT_TRUE(authoring::ReadWholeFile(out, image));
    const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(image.data()), image.size());
    EXPECT_EQ(ReadImageChecksum(bytes).state, ChecksumState::kMatches);
    EXPECT_EQ(written.size, image.size());
    EXPECT_EQ(sizeSeenAfterWrite, image.size());
    authoring::Sha256 portable(false);
    portable.Update(bytes);
    EXPECT_EQ(written.sha256, portable.FinishHex());

    EXPECT_EQ(WriteWithResources(stub, resources, out, nullptr, [] { return std::string("refused"); }),
              "refused");
  }
  std::filesystem::remove_all(dir);
}

// A download cut short loses the end of the file: the stub's own data (its
// texts, dialogs and icon) is laid out first, then the added files smallest
// first, so a 100-byte configuration lies after the stub's larger icon but
// ahead of every payload, while the tree and every resource's bytes are as
// given and the same resources always give the same file.
TEST(StubWriter, LaysTheStubsResourcesFirstThenTheSmallFiles) {
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() /
      ("qpatch-layout-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()));
  std::filesystem::create_directories(dir);
  Stub stub;
  ASSERT_EQ(ReadStub(StubSeed("good-resources"), stub), "");
  std::vector<Resource> resources = stub.resources;
  const std::pair<uint16_t, uint32_t> added[] = {{1601, 300000}, {1602, 70000}, {2000, 100}};
  std::mt19937 random(5);
  std::map<uint16_t, std::string> contents;
  for (const auto& [id, size] : added) {
    std::string& bytes = contents[id];
    bytes.resize(size);
    for (char& b : bytes) b = static_cast<char>(random());
    Resource r;
    r.type = ResourceKey::Name(u"TESTDATA");
    r.name = ResourceKey::Id(id);
    r.language = 2048;
    r.size = size;
    r.file = dir / ("resource-" + std::to_string(id));
    ASSERT_TRUE(authoring::WriteWholeFile(r.file, bytes));
    resources.push_back(std::move(r));
  }
  std::string first;
  for (int pass = 0; pass < 2; ++pass) {
    const std::filesystem::path out = dir / ("out-" + std::to_string(pass) + ".exe");
    ASSERT_EQ(WriteWithResources(stub, resources, out), "");
    std::string image;
    ASSERT_TRUE(authoring::ReadWholeFile(out, image));
    if (pass == 0) first = image;
    EXPECT_EQ(image, first) << "the same resources give the same bytes";
  }
  Stub written;
  ASSERT_EQ(ReadImage(dir / "out-0.exe", written), "");
  std::vector<std::pair<ResourceKey, ResourceKey>> given, read;
  for (const Resource& r : stub.resources) given.emplace_back(r.type, r.name);
  for (const Resource& r : written.resources) read.emplace_back(r.type, r.name);
  ASSERT_EQ(read.size(), given.size() + std::size(added));
  for (const Resource& r : written.resources) {
    const std::string bytes(reinterpret_cast<const char*>(written.image.data()) + r.stubOffset, r.size);
    if (r.type == ResourceKey::Name(u"TESTDATA")) {
      EXPECT_EQ(bytes, contents[r.name.id]) << "TESTDATA " << r.name.id;
    }
    const auto placeKey = [](const Resource& x) {
      return std::pair(x.type == ResourceKey::Name(u"TESTDATA"), x.size);
    };
    for (const Resource& other : written.resources) {
      if (placeKey(r) < placeKey(other)) {
        EXPECT_LT(r.stubOffset, other.stubOffset) << r.size << " bytes lie after " << other.size;
      }
    }
  }
  for (const Resource& r : stub.resources) {
    bool found = false;
    for (const Resource& w : written.resources) {
      if (w.type == r.type && w.name == r.name && w.language == r.language) {
        found = true;
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(written.image.data()) + w.stubOffset, w.size),
                  std::string(reinterpret_cast<const char*>(stub.image.data()) + r.stubOffset, r.size));
      }
    }
    EXPECT_TRUE(found);
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace qpatch::pe

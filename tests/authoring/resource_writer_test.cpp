#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "authoring/ship/resource_writer.h"
#include "authoring/system/file_io.h"
#include "authoring/system/platform.h"
#include "authoring/system/sha256.h"
#include "pe/image_checksum.h"
#include "tests/authoring/tree_fixture.h"
#include "tests/support/stub_seeds.h"

namespace qpatch::pe {
using authoring::HeadersFor;
using authoring::LayOutResources;
using authoring::ResourceLayout;
using authoring::WriteWithResources;
using authoring::WrittenImage;
namespace {

using testing::StubSeed;

// Appends a resource of size random bytes under type and id, its bytes
// written to file, which the writer then reads. False when file cannot be
// written.
[[nodiscard]] bool AddRandomResource(std::vector<Resource>& resources, const std::filesystem::path& file,
                                     const ResourceKey& type, uint16_t id, uint32_t size,
                                     std::mt19937& random, std::string* written = nullptr) {
  std::string bytes(size, '\0');
  for (char& b : bytes) b = static_cast<char>(random());
  Resource r;
  r.type = type;
  r.name = ResourceKey::Id(id);
  r.size = size;
  r.file = file;
  if (!authoring::WriteWholeFile(file, bytes)) return false;
  resources.push_back(std::move(r));
  if (written != nullptr) *written = std::move(bytes);
  return true;
}

// Large outputs have their checksum summed in parts on threads of their
// own, cut wherever the part sizes fall: at every size, odd ones and empty
// payloads among them, the stamped checksum must be the one-pass sum, the
// digest that of the file, and the file complete before afterWrite runs,
// whose error is the writer's.
// The layout and the headers alone, put together in memory as the writer
// puts them in a file, make a stub that reads back with exactly the
// resources given, their bytes where the table says; for a stub whose
// resource section is last and for one with base relocations behind it.
TEST(StubWriter, LayoutAndHeadersReadBackAsTheResourcesGiven) {
  using namespace layout;
  for (const char* seed : {"good-resources", "good-with-relocations"}) {
    SCOPED_TRACE(seed);
    Stub stub;
    ASSERT_EQ(ReadStub(StubSeed(seed), stub), "");
    ASSERT_FALSE(stub.resources.empty());
    // The stub's own resources, and each again under a new name, id and
    // language, so that the section grows past its old size.
    std::vector<Resource> resources = stub.resources;
    for (size_t i = 0; i < stub.resources.size(); ++i) {
      Resource copy = stub.resources[i];
      copy.language = 1033;
      copy.name = ResourceKey::Name(u"COPY" + std::u16string(1, static_cast<char16_t>(u'A' + i)));
      resources.push_back(copy);
      copy.type = ResourceKey::Name(u"AGAIN" + std::u16string(300, u'x'));
      resources.push_back(copy);
    }
    const Section rsrc = SectionAt(stub, stub.resourceSection);
    ResourceLayout layout;
    ASSERT_EQ(LayOutResources(resources, rsrc.virtualAddress, layout), "");
    const std::vector<uint8_t> headers = HeadersFor(stub, layout.size);
    ASSERT_EQ(headers.size(), rsrc.rawPointer);
    EXPECT_EQ(Get32(headers, stub.optionalHeader + kOptCheckSum), 0u);

    std::vector<uint8_t> image = headers;
    image.insert(image.end(), layout.table.begin(), layout.table.end());
    for (const size_t i : layout.dataOrder) {
      const Resource& r = resources[i];
      EXPECT_EQ(layout.dataAt[i] % 8, 0u);
      ASSERT_GE(rsrc.rawPointer + layout.dataAt[i], image.size());
      image.resize(rsrc.rawPointer + layout.dataAt[i]);
      image.insert(image.end(), stub.image.begin() + r.stubOffset,
                   stub.image.begin() + r.stubOffset + r.size);
    }
    image.resize(rsrc.rawPointer +
                 (layout.size + stub.fileAlignment - 1) / stub.fileAlignment * stub.fileAlignment);
    for (uint16_t i = stub.resourceSection + 1; i < stub.sectionCount; ++i) {
      const Section sec = SectionAt(stub, i);
      image.insert(image.end(), stub.image.begin() + sec.rawPointer,
                   stub.image.begin() + sec.rawPointer + sec.rawSize);
    }

    Stub back;
    ASSERT_EQ(ParseStub(image, back), "");
    ASSERT_EQ(back.resources.size(), resources.size());
    for (size_t i = 0; i < resources.size(); ++i) {
      const Resource &want = resources[i], &got = back.resources[i];
      EXPECT_EQ(got.type, want.type);
      EXPECT_EQ(got.name, want.name);
      EXPECT_EQ(got.language, want.language);
      EXPECT_EQ(got.codePage, want.codePage);
      ASSERT_EQ(got.size, want.size);
      EXPECT_TRUE(std::equal(back.image.begin() + got.stubOffset,
                             back.image.begin() + got.stubOffset + got.size,
                             stub.image.begin() + want.stubOffset));
    }
  }
}

// Resources that cannot share one section are refused before any file is
// opened or written.
TEST(StubWriter, LayoutRefusesSharedKeysAndMoreThanAnInstallerCarries) {
  auto resource = [](uint16_t id, uint16_t language, uint32_t size) {
    Resource r;
    r.type = ResourceKey::Name(u"QPATCH");
    r.name = ResourceKey::Id(id);
    r.language = language;
    r.size = size;
    r.file = "never-opened.bin";
    return r;
  };
  struct Case {
    const char* name;
    std::vector<Resource> resources;
    const char* error;  // a part of it, or "" when they fit
  };
  const Case cases[] = {
      {"two languages of one name", {resource(1601, 0, 10), resource(1601, 1033, 10)}, ""},
      {"one key twice",
       {resource(1601, 0, 10), resource(1602, 0, 10), resource(1601, 0, 3)},
       "two resources share type, name and language"},
      {"past the installer's bytes",
       {resource(1601, 0, 0xFFFFFFF0u), resource(1602, 0, 0xFFFFFFF0u), resource(1603, 0, 0xFFFFFFF0u)},
       "more than an installer carries"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Resource> resources = c.resources;
    ResourceLayout layout;
    const std::string error = LayOutResources(resources, 0x3000, layout);
    if (*c.error == '\0') {
      EXPECT_EQ(error, "");
      EXPECT_EQ(layout.dataOrder.size(), resources.size());
    } else {
      EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }
  }
}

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
  const authoring::ScratchFolder scratch("writer");
  const std::filesystem::path& dir = scratch.path();
  std::filesystem::create_directories(dir);
  Stub stub;
  ASSERT_EQ(ReadStub(StubSeed("good-resources"), stub), "");
  std::mt19937 random(11);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Resource> resources = stub.resources;
    for (size_t i = 0; i < c.sizes.size(); ++i) {
      ASSERT_TRUE(AddRandomResource(resources, dir / ("payload-" + std::to_string(i)), ResourceKey::Name(u"TESTDATA"),
                                    static_cast<uint16_t>(1 + i), c.sizes[i], random));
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
}

// The writer streams its sources in pieces (the checksum, the file
// digests and the output's digest each a pass of its own). Payloads that
// end on, just before, just after and far from a piece's boundary, and
// sizes that are no multiple of a piece, give the very bytes the writer
// gave when it mapped each payload whole (their digests recorded from that
// writer), the checksum pe/ sums over the whole file, and each file's
// digest.
TEST(StubWriter, StreamedOutputIsTheMappedWritersByteForByte) {
  constexpr uint32_t kMiB = 1u << 20;
  struct Case {
    const char* name;
    std::vector<uint32_t> sizes;
    const char* sha256;  // of the output, as the mapping writer wrote it
  };
  const Case cases[] = {
      {"a piece exactly, and one byte either side",
       {kMiB, kMiB - 1, kMiB + 1},
       "d43bcee0d6520609799f72527a45dac1d683af7cdbc0496ee53200231038601b"},
      {"several pieces and an odd tail", {(3 * kMiB) + 7, 1, 0, (2 * kMiB) - 3}, "f72707e152dcb0473a56ee49c4653cf0d9d6f5f6e68cb67258752bf8d6ac82f3"},
      {"one payload of many pieces", {(11 * kMiB) + 4097}, "95db287033555abcae3ef0b493f482fa40807270aa881634ceb10888b9ed31cd"},
  };
  const authoring::ScratchFolder scratch("stream");
  const std::filesystem::path& dir = scratch.path();
  std::filesystem::create_directories(dir);
  Stub stub;
  ASSERT_EQ(ReadStub(StubSeed("good-resources"), stub), "");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::mt19937 random(23);
    std::vector<Resource> resources = stub.resources;
    std::vector<std::string> digests;
    for (size_t i = 0; i < c.sizes.size(); ++i) {
      std::string bytes;
      ASSERT_TRUE(AddRandomResource(resources, dir / ("payload-" + std::to_string(i)), ResourceKey::Name(u"QPATCH"),
                                    static_cast<uint16_t>(1601 + i), c.sizes[i], random, &bytes));
      authoring::Sha256 hash;
      hash.Update({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
      digests.push_back(hash.FinishHex());
    }
    const std::filesystem::path out = dir / "out.exe";
    // The same bytes whatever the threads the checksum is given (0: every core).
    for (const int threads : {1, 3, 0}) {
      SCOPED_TRACE(threads);
      WrittenImage once;
      ASSERT_EQ(WriteWithResources(stub, resources, out, &once, {}, true, authoring::Jobs(threads)), "");
      EXPECT_EQ(once.sha256, c.sha256);
    }
    WrittenImage written;
    ASSERT_EQ(WriteWithResources(stub, resources, out, &written), "");
    std::string image;
    ASSERT_TRUE(authoring::ReadWholeFile(out, image));
    const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(image.data()), image.size());
    EXPECT_EQ(written.sha256, c.sha256);
    authoring::Sha256 whole;
    whole.Update(bytes);
    EXPECT_EQ(whole.FinishHex(), c.sha256);
    uint64_t field = 0;
    ASSERT_TRUE(FindChecksumField(bytes, &field));
    const ImageChecksum checksum = ReadImageChecksum(bytes);
    EXPECT_EQ(checksum.stored, ComputeImageChecksum(bytes, field));
    EXPECT_EQ(checksum.state, ChecksumState::kMatches);
    for (size_t i = 0; i < c.sizes.size(); ++i) {
      if (c.sizes[i] == 0) continue;  // nothing to read, so no digest taken
      EXPECT_EQ(written.fileSha256[dir / ("payload-" + std::to_string(i))], digests[i]) << i;
    }
  }
}

// A source that cannot be read is an error the writer returns, whichever
// pass meets it first, and nothing is run after it.
TEST(StubWriter, ReturnsSourcesThatCannotBeReadAsErrors) {
  const authoring::ScratchFolder scratch("unreadable");
  const std::filesystem::path& dir = scratch.path();
  std::filesystem::create_directories(dir / "a-folder");
  Stub stub;
  ASSERT_EQ(ReadStub(StubSeed("good-resources"), stub), "");
  struct Case {
    const char* name;
    std::filesystem::path file;
    uint32_t size;
    const char* says;
  };
  const Case cases[] = {
      {"missing", dir / "missing", 10, "missing"},
      {"a folder", dir / "a-folder", 4096, "a-folder"},
      {"shorter than its resource", dir / "short", 5000, "short"},
  };
  ASSERT_TRUE(authoring::WriteWholeFile(dir / "short", std::string(100, 'x')));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Resource> resources = stub.resources;
    Resource r;
    r.type = ResourceKey::Name(u"QPATCH");
    r.name = ResourceKey::Id(1601);
    r.size = c.size;
    r.file = c.file;
    resources.push_back(std::move(r));
    bool ran = false;
    const std::string error = WriteWithResources(stub, resources, dir / "out.exe", nullptr, [&] {
      ran = true;
      return std::string();
    });
    EXPECT_NE(error.find(c.says), std::string::npos) << error;
    EXPECT_FALSE(ran);
  }
}

// The passes read their files at offsets: a read within the file gives its
// bytes from any offset, and one that runs past the end, or a file that
// cannot be read, is a message naming the file.
TEST(SourceFile, ReadsAtOffsetsAndTellsWhatItCannotRead) {
  const authoring::ScratchFolder scratch("source");
  const std::filesystem::path& dir = scratch.path();
  std::filesystem::create_directories(dir / "a-folder");
  std::string bytes(300000, '\0');
  std::mt19937 random(3);
  for (char& b : bytes) b = static_cast<char>(random());
  ASSERT_TRUE(authoring::WriteWholeFile(dir / "data", bytes));
  struct Case {
    const char* name;
    uint64_t offset;
    size_t size;
    const char* says;  // null: reads
  };
  const Case cases[] = {
      {"the start", 0, 1000, nullptr},
      {"across the middle", 131071, 70000, nullptr},
      {"up to the end", 299999, 1, nullptr},
      {"past the end", 299000, 2000, "ended early"},
      {"at the end", 300000, 1, "ended early"},
  };
  {
    // Closed before the folder goes: Windows removes no folder whose file is open.
    authoring::SourceFile file;
    ASSERT_EQ(file.Open(dir / "data"), "");
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      std::vector<uint8_t> buffer(c.size);
      const std::string error = file.ReadAt(c.offset, buffer);
      if (c.says == nullptr) {
        ASSERT_EQ(error, "");
        EXPECT_EQ(std::string(buffer.begin(), buffer.end()), bytes.substr(c.offset, c.size));
      } else {
        EXPECT_NE(error.find(c.says), std::string::npos) << error;
        EXPECT_NE(error.find("data"), std::string::npos) << error;
      }
    }
    authoring::SourceFile missing;
    const std::string error = missing.Open(dir / "missing");
    EXPECT_NE(error.find("missing: cannot open"), std::string::npos) << error;
    // A folder opens on POSIX and then cannot be read; Windows refuses to
    // open it.
    authoring::SourceFile folder;
    std::vector<uint8_t> buffer(10);
    std::string why = folder.Open(dir / "a-folder");
    if (why.empty()) why = folder.ReadAt(0, buffer);
    EXPECT_NE(why.find("a-folder"), std::string::npos) << why;
  }
}

// A download cut short loses the end of the file: the stub's own data (its
// texts, dialogs and icon) is laid out first, then the added files smallest
// first, so a 100-byte configuration lies after the stub's larger icon but
// ahead of every payload, while the tree and every resource's bytes are as
// given and the same resources always give the same file.
TEST(StubWriter, LaysTheStubsResourcesFirstThenTheSmallFiles) {
  const authoring::ScratchFolder scratch("layout");
  const std::filesystem::path& dir = scratch.path();
  std::filesystem::create_directories(dir);
  Stub stub;
  ASSERT_EQ(ReadStub(StubSeed("good-resources"), stub), "");
  std::vector<Resource> resources = stub.resources;
  const std::pair<uint16_t, uint32_t> added[] = {{1601, 300000}, {1602, 70000}, {2000, 100}};
  std::mt19937 random(5);
  std::map<uint16_t, std::string> contents;
  for (const auto& [id, size] : added) {
    ASSERT_TRUE(AddRandomResource(resources, dir / ("resource-" + std::to_string(id)), ResourceKey::Name(u"TESTDATA"),
                                  id, size, random, &contents[id]));
    resources.back().language = 2048;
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
}

}  // namespace
}  // namespace qpatch::pe

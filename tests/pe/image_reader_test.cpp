#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "pe/image_reader.h"

namespace qpatch::pe {
namespace {

// The stubs are seeds of the pe_stub fuzz target, written by
// fuzz/make_corpus.py: small PE32+ images with a resource section.
std::filesystem::path Seed(const char* name) {
  return std::filesystem::path(QPATCH_FUZZ_CORPUS) / "pe_stub" / name;
}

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
    const std::string error = ReadStub(Seed(c.seed), stub);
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
  ASSERT_EQ(ReadStub(Seed("good-resources"), stub), "");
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

}  // namespace
}  // namespace qpatch::pe

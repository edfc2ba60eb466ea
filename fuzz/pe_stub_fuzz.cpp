// Fuzz target: the stub reader of qpatch pack (ParseStub) over an arbitrary
// image, then the writer over what it read.
//
// Oracle:
// - ParseStub returns a reason or reads the stub; it never crashes, and it
//   uses memory in proportion to the image (libFuzzer's -rss_limit_mb).
// - Every resource read lies inside the resource section's bytes, and there
//   are no more of them than the section has 8-byte directory entries.
// - Written again with exactly those resources (WriteWithResources, as pack
//   writes an installer), the image either is refused with a reason or
//   reads back with the same resources: type, name, language, code page and
//   bytes.
//
// Accepted: ParseStub reads the stub.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <tuple>
#include <vector>

#include "authoring/pe_resources.h"
#include "format/little_endian.h"
#include "fuzz/fuzz_alloc.h"
#include "fuzz/outcome.h"
#include "fuzz/scratch_file.h"

namespace qpatch::fuzz {
namespace {

namespace fs = std::filesystem;
using pe::Resource;
using pe::Stub;

std::vector<uint8_t> ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A resource as the loader would find it: its place, code page and bytes.
using Found = std::tuple<bool, uint16_t, std::u16string, bool, uint16_t, std::u16string, uint16_t,
                         uint32_t, std::vector<uint8_t>>;

std::vector<Found> Contents(const Stub& stub) {
  std::vector<Found> out;
  for (const Resource& r : stub.resources) {
    const auto bytes = stub.image.begin() + r.stubOffset;
    out.emplace_back(r.type.named, r.type.id, r.type.name, r.name.named, r.name.id, r.name.name,
                     r.language, r.codePage, std::vector<uint8_t>(bytes, bytes + r.size));
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace
}  // namespace qpatch::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qpatch;
  using namespace qpatch::fuzz;
  static ScratchFile scratch("qpatch-fuzz-stub-", ".exe");
  Stub stub;
  const std::string error = pe::ParseStub(std::vector<uint8_t>(data, data + size), stub);
  ReportOutcome(error.empty());
  if (!error.empty()) return 0;

  // The resource section's bytes in the file, from its section header.
  const size_t header = stub.sectionTable + size_t{stub.resourceSection} * 40;
  const uint64_t rawStart = LoadLe32(stub.image.data() + header + 20);
  const uint64_t rawBytes = std::min(LoadLe32(stub.image.data() + header + 8), LoadLe32(stub.image.data() + header + 16));
  Check(stub.resources.size() <= rawBytes / 8, "more resources than directory entries");
  for (const Resource& r : stub.resources) {
    Check(r.stubOffset >= rawStart && uint64_t{r.stubOffset} + r.size <= rawStart + rawBytes,
          "a resource outside the resource section");
  }

  const std::vector<Found> before = Contents(stub);
  if (!pe::WriteWithResources(stub, stub.resources, scratch.path()).empty()) return 0;
  Stub again;
  const std::string reread = pe::ParseStub(ReadAll(scratch.path()), again);
  if (!reread.empty()) {
    std::fprintf(stderr, "the written stub reads as: %s\n", reread.c_str());
    Fail("the stub written with its own resources does not read");
  }
  Check(Contents(again) == before, "the stub written with its own resources reads other resources");
  return 0;
}

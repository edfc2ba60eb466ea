// Fuzz target: the writer of qpatch pack (WriteWithResources) over every
// stub that ParseStub reads, over pe_stub_fuzz.cpp's seeds.
//
// Oracle:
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

#include "authoring/ship/resource_writer.h"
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
  static ScratchFile scratch("qpatch-fuzz-rewrite-", ".exe");
  Stub stub;
  const std::string error = pe::ParseStub(std::vector<uint8_t>(data, data + size), stub);
  ReportOutcome(error.empty());
  if (!error.empty()) return 0;

  const std::vector<Found> before = Contents(stub);
  if (!authoring::WriteWithResources(stub, stub.resources, scratch.path()).empty()) return 0;
  Stub again;
  const std::string reread = pe::ParseStub(ReadAll(scratch.path()), again);
  if (!reread.empty()) {
    std::fprintf(stderr, "the written stub reads as: %s\n", reread.c_str());
    Fail("the stub written with its own resources does not read");
  }
  Check(Contents(again) == before, "the stub written with its own resources reads other resources");
  return 0;
}

// Fuzz target: the stub reader of qpatch pack (ParseStub) over an arbitrary
// image; pe_rewrite_fuzz.cpp runs the writer over what it reads.
//
// Oracle:
// - ParseStub returns a reason or reads the stub; it never crashes, and it
//   uses memory in proportion to the image (libFuzzer's -rss_limit_mb).
// - Every resource read lies inside the resource section's bytes, and there
//   are no more of them than the section has 8-byte directory entries.
//
// Accepted: ParseStub reads the stub.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "format/little_endian.h"
#include "fuzz/fuzz_alloc.h"
#include "fuzz/outcome.h"
#include "pe/image_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qpatch;
  using namespace qpatch::fuzz;
  pe::Stub stub;
  const std::string error = pe::ParseStub(std::vector<uint8_t>(data, data + size), stub);
  ReportOutcome(error.empty());
  if (!error.empty()) return 0;

  // The resource section's bytes in the file, from its section header.
  const size_t header = stub.sectionTable + size_t{stub.resourceSection} * 40;
  const uint64_t rawStart = LoadLe32(stub.image.data() + header + 20);
  const uint64_t rawBytes = std::min(LoadLe32(stub.image.data() + header + 8), LoadLe32(stub.image.data() + header + 16));
  Check(stub.resources.size() <= rawBytes / 8, "more resources than directory entries");
  for (const pe::Resource& r : stub.resources) {
    Check(r.stubOffset >= rawStart && uint64_t{r.stubOffset} + r.size <= rawStart + rawBytes,
          "a resource outside the resource section");
  }
  return 0;
}

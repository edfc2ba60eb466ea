// bench/image_check INSTALLER.exe [--runs N]: what the installer's start-up
// check of its own image costs: pe::CheckImageFile, the installer's own
// check (open, map read-only, sum, unmap), in either build. Prints the
// state and, per run, the milliseconds, then the median; the times are
// only printed. Exits 1 when the file cannot be read or does not match.
// Threading: one thread.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "pe/image_file.h"

namespace {

using Clock = std::chrono::steady_clock;

bool Check(const char* path, qpatch::pe::ChecksumState* state, uint64_t* size) {
  std::error_code ec;
  *size = std::filesystem::file_size(path, ec);
  return !ec && qpatch::pe::CheckImageFile(path, state);
}

const char* StateName(qpatch::pe::ChecksumState state) {
  switch (state) {
    case qpatch::pe::ChecksumState::kMatches: return "matches";
    case qpatch::pe::ChecksumState::kUnstamped: return "unstamped";
    case qpatch::pe::ChecksumState::kMismatch: return "mismatch";
    case qpatch::pe::ChecksumState::kNotAnImage: break;
  }
  return "not an image";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: image_check INSTALLER.exe [--runs N]\n");
    return 64;
  }
  int runs = 7;
  if (argc >= 4 && std::strcmp(argv[2], "--runs") == 0) runs = std::max(1, std::atoi(argv[3]));
  std::vector<double> ms;
  qpatch::pe::ChecksumState state{};
  uint64_t size = 0;
  for (int i = 0; i < runs; ++i) {
    const auto started = Clock::now();
    if (!Check(argv[1], &state, &size)) {
      std::fprintf(stderr, "image_check: %s cannot be read\n", argv[1]);
      return 1;
    }
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - started).count());
  }
  std::printf("%s: %llu bytes, checksum %s\nruns (ms):", argv[1],
              static_cast<unsigned long long>(size), StateName(state));
  for (const double m : ms) std::printf(" %.1f", m);
  std::sort(ms.begin(), ms.end());
  const double median = ms[ms.size() / 2];
  std::printf("\nmedian %.1f ms, %.0f MB/s\n", median, static_cast<double>(size) / 1e3 / median);
  return state == qpatch::pe::ChecksumState::kMatches ? 0 : 1;
}

// bench/image_check INSTALLER.exe [--runs N]: what the installer's start-up
// check of its own image costs. The Windows build times the installer's own
// CheckImageFile (open, map read-only, sum, unmap); the native build maps
// the file with mmap and sums it with the same portable code. Prints the
// state and, per run, the milliseconds, then the median; the times are
// only printed. Exits 1 when the file cannot be read or does not match.
// Threading: one thread.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "pe/image_checksum.h"

#ifdef _WIN32
#include "installer/startup_guards.h"
#else
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

using Clock = std::chrono::steady_clock;

#ifdef _WIN32
bool Check(const char* path, qpatch::pe::ChecksumState* state, uint64_t* size) {
  std::wstring wide(path, path + std::strlen(path));
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExW(wide.c_str(), GetFileExInfoStandard, &data)) return false;
  *size = uint64_t{data.nFileSizeHigh} << 32 | data.nFileSizeLow;
  return qpatch::CheckImageFile(wide.c_str(), state);
}
#else
bool Check(const char* path, qpatch::pe::ChecksumState* state, uint64_t* size) {
  const int fd = open(path, O_RDONLY);
  if (fd < 0) return false;
  struct stat st;
  if (fstat(fd, &st) != 0 || st.st_size <= 0) {
    close(fd);
    return false;
  }
  *size = static_cast<uint64_t>(st.st_size);
  void* view = mmap(nullptr, *size, PROT_READ, MAP_PRIVATE, fd, 0);
  close(fd);
  if (view == MAP_FAILED) return false;
  *state = qpatch::pe::CheckImageChecksum({static_cast<const uint8_t*>(view), *size});
  munmap(view, *size);
  return true;
}
#endif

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

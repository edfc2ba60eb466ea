// Creates new files in folders that already hold many, as an install does,
// through the native file seam with one run's FolderNames, and prints the
// time of each size and how the largest grows against the middle one.
//
//   folders [--work DIR] [--runs N]
//
// For each case the folder is made afresh under DIR (default a scratch
// folder in the system's temporary one) with EXISTING files; then NEW files
// are created in it, each missing as written, so the seam looks it up
// without regard to case, and written with one byte, as the applier makes a
// whole file. Prints the median of N runs (default 3).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "patch/target_files.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Case {
  int existing;
  int created;
};
constexpr Case kCases[] = {{1000, 500}, {4000, 2000}, {16000, 8000}};

std::string Name(const char* stem, int i) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%s%05d.dat", stem, i);
  return buffer;
}

bool Fill(const std::filesystem::path& folder, int existing) {
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
  if (!std::filesystem::create_directories(folder, ec)) return false;
  for (int i = 0; i < existing; ++i) {
    std::ofstream out(folder / Name("Old_", i), std::ios::binary);
    out.put('x');
    if (!out) return false;
  }
  return true;
}

// Seconds to create c.created files; negative when one fails.
double CreateAll(const std::filesystem::path& folder, const Case& c) {
  const std::u16string root = folder.u16string() + u"/";
  qpatch::FolderNames known;
  const Clock::time_point start = Clock::now();
  for (int i = 0; i < c.created; ++i) {
    const std::string name = Name("NEW_", i);
    const std::u16string path = root + std::u16string(name.begin(), name.end());
    const qpatch::FileHandle file = qpatch::kNativeFileOps.CreateAlways(path.c_str(), &known);
    if (file == qpatch::kInvalidFile) return -1;
    uint32_t written = 0;
    const bool ok = qpatch::kNativeFileOps.Write(file, "y", 1, &written, &known) && written == 1;
    qpatch::kNativeFileOps.Close(file, &known);
    if (!ok) return -1;
  }
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  std::filesystem::path work = std::filesystem::temp_directory_path() / "qpatch-bench-folders";
  int runs = 3;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--work" && i + 1 < argc) {
      work = argv[++i];
    } else if (arg == "--runs" && i + 1 < argc) {
      runs = std::max(1, std::atoi(argv[++i]));
    } else {
      std::fprintf(stderr, "usage: folders [--work DIR] [--runs N]\n");
      return 2;
    }
  }
  std::vector<double> medians;
  std::printf("%10s %10s %12s\n", "existing", "new", "seconds");
  for (const Case& c : kCases) {
    std::vector<double> times;
    for (int r = 0; r < runs; ++r) {
      const std::filesystem::path folder = work / "folder";
      if (!Fill(folder, c.existing)) {
        std::fprintf(stderr, "folders: cannot fill %s\n", folder.c_str());
        return 1;
      }
      const double seconds = CreateAll(folder, c);
      if (seconds < 0) {
        std::fprintf(stderr, "folders: cannot create in %s\n", folder.c_str());
        return 1;
      }
      times.push_back(seconds);
    }
    std::sort(times.begin(), times.end());
    medians.push_back(times[times.size() / 2]);
    std::printf("%10d %10d %12.4f\n", c.existing, c.created, medians.back());
  }
  std::printf("16,000 + 8,000 against 4,000 + 2,000: %.2fx (4x grows linearly)\n", medians[2] / medians[1]);
  std::error_code ec;
  std::filesystem::remove_all(work, ec);
  return 0;
}

// The fuzz targets without libFuzzer: feeds every file named on the command
// line, and every file in every folder named there (in name order), to the
// target once, so that the seed corpora and the inputs of mended faults run
// as ordinary tests in every build. A broken invariant aborts the process.
// A file's name says what the target must make of it: good-* accepted,
// bad-* refused (as the target reports, fuzz/outcome.h), fault-* either, as
// long as no invariant breaks; any other name in a folder, or a seed that
// goes the other way, fails the run (after the remaining seeds have run). A
// file named on the command line by itself may have any name.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>
#include <string>
#include <vector>

#include "fuzz/outcome.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

using qpatch::fuzz::OUTCOME_ACCEPTED;
using qpatch::fuzz::OUTCOME_NONE;
using qpatch::fuzz::OUTCOME_REFUSED;

// The outcome a seed's name asks for; OUTCOME_NONE for fault-* (either
// will do); -1 for a name of no known kind.
int ExpectedOutcome(const std::string& name) {
  if (name.starts_with("good-")) return OUTCOME_ACCEPTED;
  if (name.starts_with("bad-")) return OUTCOME_REFUSED;
  if (name.starts_with("fault-")) return OUTCOME_NONE;
  return -1;
}

// False when the file cannot be read or the target made the wrong thing of
// it; a broken invariant ends the process instead. A seed is a file of a
// corpus folder, held to its name.
bool RunFile(const std::filesystem::path& path, bool seed) {
  const std::string name = path.filename().string();
  const int expected = seed || ExpectedOutcome(name) >= 0 ? ExpectedOutcome(name) : OUTCOME_NONE;
  if (expected < 0) {
    std::fprintf(stderr, "%s: a seed is named good-*, bad-* or fault-*\n", name.c_str());
    return false;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", path.string().c_str());
    return false;
  }
  const std::vector<char> bytes((std::istreambuf_iterator<char>(in)),
                                std::istreambuf_iterator<char>());
  // A fresh copy of exactly the input's size, so an overread is caught.
  std::vector<uint8_t> input(bytes.begin(), bytes.end());
  std::printf("%s (%zu bytes)\n", name.c_str(), input.size());
  std::fflush(stdout);
  (void)qpatch::fuzz::TakeOutcome();
  LLVMFuzzerTestOneInput(input.data(), input.size());
  const int outcome = qpatch::fuzz::TakeOutcome();
  if (outcome == OUTCOME_NONE) {
    std::fprintf(stderr, "%s: the target reported no outcome\n", name.c_str());
    return false;
  }
  if (expected != OUTCOME_NONE && outcome != expected) {
    std::fprintf(stderr, "%s: the target %s it, but a %s seed must be %s\n", name.c_str(),
                 outcome == OUTCOME_ACCEPTED ? "accepted" : "refused",
                 expected == OUTCOME_ACCEPTED ? "good-*" : "bad-*",
                 expected == OUTCOME_ACCEPTED ? "accepted" : "refused");
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s FILE_OR_FOLDER...\n", argv[0]);
    return 2;
  }
  size_t inputs = 0;
  size_t wrong = 0;
  for (int i = 1; i < argc; ++i) {
    const std::filesystem::path arg(argv[i]);
    std::error_code error;
    if (!std::filesystem::is_directory(arg, error)) {
      wrong += RunFile(arg, false) ? 0 : 1;
      ++inputs;
      continue;
    }
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(arg)) {
      if (entry.is_regular_file() && entry.path().filename() != "README") {
        files.push_back(entry.path());
      }
    }
    std::sort(files.begin(), files.end());
    for (const auto& file : files) {
      wrong += RunFile(file, true) ? 0 : 1;
      ++inputs;
    }
  }
  if (inputs == 0) {
    std::fprintf(stderr, "no inputs found\n");
    return 1;
  }
  if (wrong != 0) {
    std::fprintf(stderr, "%zu of %zu inputs went otherwise than their names say\n", wrong, inputs);
    return 1;
  }
  std::printf("%zu inputs, no invariant broken, each as its name says\n", inputs);
  return 0;
}

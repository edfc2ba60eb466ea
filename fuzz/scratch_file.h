// A file name of its own for one fuzzing process, in the temporary folder;
// the file, if made, is removed when the object goes. One thread.
#pragma once

#include <filesystem>
#include <random>
#include <string>
#include <system_error>

namespace qpatch::fuzz {

class ScratchFile {
 public:
  // prefix and suffix frame a random number: "qpatch-fuzz-stub-<n>.exe".
  ScratchFile(const std::string& prefix, const std::string& suffix) {
    std::random_device entropy;
    path_ = std::filesystem::temp_directory_path() / (prefix + std::to_string(entropy()) + suffix);
  }
  ~ScratchFile() {
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
  }
  ScratchFile(const ScratchFile&) = delete;
  ScratchFile& operator=(const ScratchFile&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace qpatch::fuzz

// A read-only mapping of a whole file, and the checksum check of an image
// file on disk read through it and nothing else: what the installer runs on
// its own file at start-up. Any thread; a mapping belongs to its owner.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>

#include "pe/image_checksum.h"

namespace qpatch::pe {

// The bytes of a file, mapped read-only while the object lives. The share
// mode lets the file be open for running.
class MappedFile {
 public:
  MappedFile() = default;
  ~MappedFile();
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;

  // False when the file cannot be opened or mapped; an empty file opens
  // with no bytes. Replaces what the object held.
  [[nodiscard]] bool Open(const std::filesystem::path& path);
  [[nodiscard]] std::span<const uint8_t> bytes() const { return {data_, size_}; }

 private:
  void Close();

  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

// Lets the pages that lie wholly inside bytes, a part of a read-only
// mapping of a file (MappedFile's, or a payload's made the same way), leave
// the process's memory: they stay in the system's file cache, and reading
// them again maps them back. So a pass over a file of any size holds only
// the part it is at. Never for other memory, whose contents it would drop.
void ReleaseMappedPages(std::span<const uint8_t> bytes);

// What the checksum in the header of the image file at path says of the
// file. False when the file cannot be opened or mapped, or is empty; state
// is then not set.
[[nodiscard]] bool CheckImageFile(const std::filesystem::path& path, ChecksumState* state);

}  // namespace qpatch::pe

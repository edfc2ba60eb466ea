/*
 * Maps the file for the length of one call and runs the checksum check over its bytes.
 */
#include "pe/image_file.h"

namespace qpatch::pe {

bool CheckImageFile(const std::filesystem::path& path, ChecksumState* state) {
  MappedFile file;
  if (!file.Open(path) || file.bytes().empty()) return false;
  *state = CheckImageChecksum(file.bytes());
  return true;
}

}  // namespace qpatch::pe

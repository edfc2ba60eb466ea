// The checksum check of an image file on disk, read through a read-only
// mapping of it and nothing else: what the installer runs on its own file
// at start-up. Any thread.
#pragma once

#include <filesystem>

#include "pe/image_checksum.h"

namespace qpatch::pe {

// What the checksum in the header of the image file at path says of the
// file. False when the file cannot be opened or mapped, or is empty; state
// is then not set. The share mode lets the file be open for running.
[[nodiscard]] bool CheckImageFile(const std::filesystem::path& path, ChecksumState* state);

}  // namespace qpatch::pe

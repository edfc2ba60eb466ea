// Screenshots as PNG: the 24-bit bottom-up bitmaps the UI driver saves,
// rewritten as PNG files any browser shows. Stored (uncompressed) deflate
// blocks, so no compressor is needed; pure, any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace qpatch::authoring {

// The PNG of a BMP file's image: an empty string on success, else why the
// bitmap does not read (only uncompressed 24-bit images are taken).
[[nodiscard]] std::string BmpToPng(std::span<const uint8_t> bmp, std::vector<uint8_t>& png);

}  // namespace qpatch::authoring

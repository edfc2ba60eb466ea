/*
 * Converts an uncompressed 24-bit bitmap to a PNG in memory. BmpToPng checks the header and the
 * size, lays the pixels out as PNG rows, wraps them in a zlib stream of stored blocks and writes
 * the result as three chunks. The output vector is assigned after the last check, so a refused
 * bitmap leaves it as it was.
 */
#include "authoring/release/png_image.h"

#include <array>

namespace qpatch::authoring {
namespace {

// The inversion on entry undoes the one on return, so passing an earlier result as crc continues
// that sum. The table is built once, on the first call; C++ makes that initialization safe across
// threads.
uint32_t Crc32(std::span<const uint8_t> bytes, uint32_t crc = 0) {
  static const std::array<uint32_t, 256> table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t n = 0; n < 256; ++n) {
      uint32_t c = n;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[n] = c;
    }
    return t;
  }();
  crc = ~crc;
  for (uint8_t b : bytes) crc = table[(crc ^ b) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

void Put32(std::vector<uint8_t>& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}

// The length counts the data alone, while the CRC covers type and data, which is why start is
// taken after the length is written. The type's terminating zero is left out.
void Chunk(std::vector<uint8_t>& out, const char (&type)[5], std::span<const uint8_t> data) {
  Put32(out, static_cast<uint32_t>(data.size()));
  const size_t start = out.size();
  out.insert(out.end(), type, type + 4);
  out.insert(out.end(), data.begin(), data.end());
  Put32(out, Crc32(std::span(out).subspan(start)));
}

// Does no bounds check: the reads in BmpToPng end at byte 33, inside the 54 bytes its first test
// demands.
uint32_t Le32(std::span<const uint8_t> b, size_t at) {
  return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}

}  // namespace

std::string BmpToPng(std::span<const uint8_t> bmp, std::vector<uint8_t>& png) {
  if (bmp.size() < 54 || bmp[0] != 'B' || bmp[1] != 'M') return "not a bitmap";
  const uint32_t offset = Le32(bmp, 10);
  const auto width = static_cast<int32_t>(Le32(bmp, 18));
  const auto rawHeight = static_cast<int32_t>(Le32(bmp, 22));
  const uint16_t bits = static_cast<uint16_t>(bmp[28] | bmp[29] << 8);
  const uint32_t compression = Le32(bmp, 30);
  if (bits != 24 || compression != 0 || width <= 0 || rawHeight == 0 || width > 16384) {
    return "not an uncompressed 24-bit bitmap";
  }
  const bool bottomUp = rawHeight > 0;
  const uint32_t height = static_cast<uint32_t>(bottomUp ? rawHeight : -rawHeight);
  // Bitmap rows are padded to a multiple of four bytes: a width of 5 has 15 bytes of pixels and a
  // stride of 16.
  const size_t stride = (static_cast<size_t>(width) * 3 + 3) & ~size_t{3};
  // The offset is compared before it is subtracted, so the difference cannot wrap. With both sides
  // at most 16384, stride * height stays below 2^32.
  if (height > 16384 || offset > bmp.size() || bmp.size() - offset < stride * height)
    return "the bitmap is cut short";

  // Filter type 0 and the RGB of each row, top row first.
  std::vector<uint8_t> raw;
  raw.reserve((static_cast<size_t>(width) * 3 + 1) * height);
  for (uint32_t y = 0; y < height; ++y) {
    // In a bottom-up bitmap of height 3, output row 0 is read from stored row 2.
    const size_t row = offset + stride * (bottomUp ? height - 1 - y : y);
    raw.push_back(0);
    for (int32_t x = 0; x < width; ++x) {
      const size_t p = row + static_cast<size_t>(x) * 3;
      raw.insert(raw.end(), {bmp[p + 2], bmp[p + 1], bmp[p]});
    }
  }
  // zlib stream of stored blocks, with its Adler-32.
  std::vector<uint8_t> z = {0x78, 0x01};
  // A stored block holds at most 65535 bytes and starts with a last-block flag, its length and the
  // length's complement, both low byte first. 70000 bytes would make blocks of 65535 and 4465.
  for (size_t at = 0; at < raw.size() || at == 0;) {
    const size_t n = std::min<size_t>(65535, raw.size() - at);
    const bool last = at + n == raw.size();
    z.insert(z.end(),
             {static_cast<uint8_t>(last ? 1 : 0), static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8),
              static_cast<uint8_t>(~n), static_cast<uint8_t>(~n >> 8)});
    z.insert(z.end(), raw.begin() + static_cast<ptrdiff_t>(at), raw.begin() + static_cast<ptrdiff_t>(at + n));
    at += n;
    if (last) break;
  }
  // Adler-32 is taken over the raw rows, not over the block headers, and is stored high byte
  // first, unlike the block lengths.
  uint32_t a = 1, b = 0;
  for (uint8_t c : raw) {
    a = (a + c) % 65521;
    b = (b + a) % 65521;
  }
  Put32(z, b << 16 | a);

  png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  std::vector<uint8_t> header;
  Put32(header, static_cast<uint32_t>(width));
  Put32(header, height);
  header.insert(header.end(), {8, 2, 0, 0, 0});  // 8 bits, RGB, deflate, filter 0, no interlace
  Chunk(png, "IHDR", header);
  Chunk(png, "IDAT", z);
  Chunk(png, "IEND", {});
  return {};
}

}  // namespace qpatch::authoring

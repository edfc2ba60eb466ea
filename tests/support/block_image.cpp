/*
 * Builds block-compressed images in memory and walks their layout. MakeBlockImage cuts the input,
 * EncodeLzmaBlock compresses each piece on its own, and AssembleImage puts header, size table and
 * blocks together. AssembleImage checks nothing it is given, so a test can pass it altered blocks
 * or a size that does not fit them. CheckImageLayout goes the other way, from finished bytes to
 * the first fault.
 */
#include "tests/support/block_image.h"

#include <algorithm>
#include <cstdlib>
#include <stdexcept>

#include "LzmaEnc.h"
#include "format/image_header.h"

namespace qpatch::testing {
namespace {

void* EncAlloc(void*, size_t size) { return std::malloc(size); }
void EncFree(void*, void* address) { std::free(address); }
ISzAlloc gEncoderAlloc = {EncAlloc, EncFree};

}  // namespace

Bytes EncodeLzmaBlock(std::span<const uint8_t> data, uint32_t dictionarySize) {
  CLzmaEncProps props;
  LzmaEncProps_Init(&props);
  props.level = 5;
  props.dictSize = std::max<uint32_t>(dictionarySize, 4096);
  props.lc = 3;
  props.lp = 0;
  props.pb = 2;
  // Room for input that does not shrink; the fixed 1024 covers tiny or empty input. The first 5
  // bytes are kept for the properties, so the encoder gets 5 fewer.
  Bytes out(data.size() + data.size() / 2 + 1024);
  SizeT propsSize = 5;
  SizeT destLen = out.size() - 5;
  const SRes res = LzmaEncode(out.data() + 5, &destLen, data.data(), data.size(), &props,
                              out.data(), &propsSize, 0, nullptr, &gEncoderAlloc, &gEncoderAlloc);
  if (res != SZ_OK || propsSize != 5) throw std::runtime_error("LzmaEncode failed");
  out.resize(5 + destLen);
  return out;
}

Bytes AssembleImage(uint64_t size, uint32_t blockSize, const std::vector<Bytes>& blocks) {
  Bytes image;
  AppendImageHeader(image, size, blockSize);
  for (const Bytes& b : blocks) AppendImageTableEntry(image, static_cast<uint32_t>(b.size()));
  for (const Bytes& b : blocks) image.insert(image.end(), b.begin(), b.end());
  return image;
}

Bytes MakeBlockImage(std::span<const uint8_t> data, uint32_t blockSize) {
  std::vector<Bytes> blocks;
  // The last piece may be short: 10 bytes in blocks of 4 give 4, 4 and 2. Empty data gives no
  // blocks. blockSize must not be 0, or the loop never advances.
  for (size_t at = 0; at < data.size(); at += blockSize) {
    const size_t n = std::min<size_t>(blockSize, data.size() - at);
    blocks.push_back(EncodeLzmaBlock(data.subspan(at, n), blockSize));
  }
  return AssembleImage(data.size(), blockSize, blocks);
}

Bytes SampleData(size_t size, uint32_t seed) {
  static constexpr const char* kWords[] = {"texture", "model", "sound", "\r\n", "level",
                                           "= 1", "[GAME]", "script", " ", "0x5D"};
  Bytes out;
  out.reserve(size);
  // The + 1 gives seed 0 a nonzero state; a xorshift never leaves 0.
  uint32_t x = seed * 2654435761u + 1;
  auto next = [&x] {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return x;
  };
  while (out.size() < size) {
    const uint32_t r = next();
    if (r % 4 == 0) {
      out.push_back(static_cast<uint8_t>(r >> 8));
    } else {
      for (const char* w = kWords[(r >> 8) % 10]; *w != 0 && out.size() < size; ++w) {
        out.push_back(static_cast<uint8_t>(*w));
      }
    }
  }
  return out;
}

int CheckImageLayout(const uint8_t* bytes, uint64_t available, uint64_t* faultBlock) {
  *faultBlock = 0;
  ImageHeader header;
  if (const int fault = DecodeImageHead(bytes, available, &header); fault != IMAGE_OK) return fault;
  ImageWalker walk(header, bytes, available);
  while (!walk.AtEnd()) {
    ImageBlock block;
    if (const int fault = walk.Next(&block); fault != IMAGE_OK) {
      *faultBlock = block.index;
      return fault;
    }
  }
  return IMAGE_OK;
}

}  // namespace qpatch::testing

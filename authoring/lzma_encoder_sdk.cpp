// The LZMA SDK's one-call encoder, single-threaded (_7ZIP_ST), for the
// Windows build, which has no liblzma. It writes the end marker too, so
// both encoders' blocks end alike.
#include <cstdlib>

#include "LzmaEnc.h"
#include "authoring/lzma_encoder.h"

namespace qpatch::authoring {
namespace {

void* EncoderAllocate(void*, size_t size) { return std::malloc(size); }
void EncoderFree(void*, void* address) { std::free(address); }
ISzAlloc gEncoderAlloc = {EncoderAllocate, EncoderFree};

}  // namespace

bool EncodeLzmaBlock(std::span<const uint8_t> data, uint32_t dictionarySize, int level,
                     std::vector<uint8_t>& out) {
  CLzmaEncProps props;
  LzmaEncProps_Init(&props);
  props.level = level;
  props.dictSize = dictionarySize;
  props.lc = 3;
  props.lp = 0;
  props.pb = 2;
  props.numThreads = 1;
  size_t capacity = data.size() + data.size() / 16 + 1024;
  for (int attempt = 0; attempt < 4; ++attempt, capacity *= 2) {
    out.assign(5 + capacity, 0);
    // The SDK rounds the dictionary it writes up to 2^n or 3 x 2^n; the
    // header carries the size actually asked for, as liblzma's blocks do.
    Byte encodedProps[LZMA_PROPS_SIZE];
    SizeT propsSize = LZMA_PROPS_SIZE;
    SizeT written = capacity;
    const SRes result = LzmaEncode(out.data() + 5, &written, data.data(), data.size(), &props,
                                   encodedProps, &propsSize, 1, nullptr, &gEncoderAlloc,
                                   &gEncoderAlloc);
    if (result == SZ_OK) {
      out[0] = kLzmaPropertyByte;
      for (int i = 0; i < 4; ++i) out[1 + i] = static_cast<uint8_t>(dictionarySize >> (8 * i));
      out.resize(5 + written);
      return true;
    }
    if (result != SZ_ERROR_OUTPUT_EOF) return false;
  }
  return false;
}

}  // namespace qpatch::authoring

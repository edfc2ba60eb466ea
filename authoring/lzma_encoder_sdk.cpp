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

bool EncodeLzmaBlock(std::span<const uint8_t> data, uint32_t dictionarySize,
                     const LzmaSettings& settings, std::vector<uint8_t>& out) {
  CLzmaEncProps props;
  LzmaEncProps_Init(&props);
  props.level = settings.preset;
  props.dictSize = dictionarySize;
  props.lc = settings.lc;
  props.lp = settings.lp;
  props.pb = settings.pb;
  if (settings.extreme) {
    // liblzma's extreme preset: the binary-tree match finder, the longest
    // nice length and a search depth of 512.
    props.algo = 1;
    props.btMode = 1;
    props.fb = 273;
    props.mc = 512;
  }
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
      out[0] = settings.PropertyByte();
      for (int i = 0; i < 4; ++i) out[1 + i] = static_cast<uint8_t>(dictionarySize >> (8 * i));
      out.resize(5 + written);
      return true;
    }
    if (result != SZ_ERROR_OUTPUT_EOF) return false;
  }
  return false;
}

}  // namespace qpatch::authoring

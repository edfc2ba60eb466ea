// The LZMA SDK's one-call encoder, single-threaded (_7ZIP_ST), for the
// Windows build, which has no liblzma. It writes the end marker too, so
// both encoders' blocks end alike.
#include <algorithm>
#include <cstdlib>
#include <iterator>

#include "LzmaEnc.h"
#include "authoring/builder/lzma_encoder.h"

namespace qpatch::authoring {
namespace {

// How hard the match finder searches at each preset. The SDK's own levels
// differ only in the dictionary from 0 to 4 and from 5 to 6 once the
// dictionary is the block's, so the presets follow liblzma's instead: hash
// chains with liblzma's nice lengths and depths up to 3, then binary trees
// with longer nice lengths. 6 is the SDK's own level 6, the settings of
// every block the Windows build made before. Presets above 6 search as 6
// does (in liblzma they differ from it only in the dictionary).
struct Search {
  int algo;    // 0 fast, 1 normal (optimal parsing)
  int btMode;  // 0 hash chains, 1 binary trees
  int fb;      // nice length
  UInt32 mc;   // search depth; 0 for the SDK's own, 16 + fb / 2
};
constexpr Search kPresetSearch[] = {
    {0, 0, 128, 4}, {0, 0, 128, 8}, {0, 0, 273, 24}, {0, 0, 273, 48},
    {1, 1, 16, 0},  {1, 1, 20, 0},  {1, 1, 32, 0},
};
// liblzma's extreme presets at 6 to 9: binary trees, the longest nice
// length and a search depth of 512.
constexpr Search kExtremeSearch = {1, 1, 273, 512};

void* EncoderAllocate(void*, size_t size) { return std::malloc(size); }
void EncoderFree(void*, void* address) { std::free(address); }
ISzAlloc gEncoderAlloc = {EncoderAllocate, EncoderFree};

}  // namespace

bool EncodeLzmaBlock(std::span<const uint8_t> data, uint32_t dictionarySize,
                     const LzmaSettings& settings, std::vector<uint8_t>& out) {
  CLzmaEncProps props;
  LzmaEncProps_Init(&props);
  const Search& search =
      settings.extreme ? kExtremeSearch : kPresetSearch[std::min<size_t>(settings.preset, std::size(kPresetSearch) - 1)];
  props.level = 6;  // settles nothing once the rest is set
  props.dictSize = dictionarySize;
  props.lc = settings.lc;
  props.lp = settings.lp;
  props.pb = settings.pb;
  props.algo = search.algo;
  props.btMode = search.btMode;
  props.fb = search.fb;
  props.mc = search.mc;
  props.numThreads = 1;
  size_t capacity = static_cast<size_t>(CompressedBlockBound(data.size()) - 5);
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

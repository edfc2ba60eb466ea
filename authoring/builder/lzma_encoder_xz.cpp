// liblzma's raw LZMA1 encoder, which always ends the data with a marker.
#include <lzma.h>

#include "authoring/builder/lzma_encoder.h"

namespace qpatch::authoring {
namespace {

// One encoder per thread, set up again for every block. liblzma keeps the
// match finder's memory (some 6 MB at preset 6) when the settings stay the
// same, where a fresh encoder per block would map, fault in and unmap it
// every time. The blocks are the same either way: each starts from a reset
// encoder.
struct ThreadEncoder {
  lzma_stream stream{};
  ~ThreadEncoder() { lzma_end(&stream); }
};
thread_local ThreadEncoder tEncoder;

}  // namespace

bool EncodeLzmaBlock(std::span<const uint8_t> data, uint32_t dictionarySize,
                     const LzmaSettings& settings, std::vector<uint8_t>& out) {
  lzma_options_lzma options;
  const uint32_t preset = settings.preset | (settings.extreme ? LZMA_PRESET_EXTREME : 0u);
  if (lzma_lzma_preset(&options, preset) != 0) return false;
  options.dict_size = dictionarySize;
  options.lc = settings.lc;
  options.lp = settings.lp;
  options.pb = settings.pb;
  const lzma_filter filters[] = {{LZMA_FILTER_LZMA1, &options},
                                 {LZMA_VLI_UNKNOWN, nullptr}};
  lzma_stream& stream = tEncoder.stream;
  // Incompressible data grows by a little over 1 %; retry larger should the
  // first guess ever be short.
  size_t capacity = static_cast<size_t>(CompressedBlockBound(data.size()));
  for (int attempt = 0; attempt < 4; ++attempt, capacity *= 2) {
    if (lzma_raw_encoder(&stream, filters) != LZMA_OK) return false;
    out.resize(capacity);
    out[0] = settings.PropertyByte();
    for (int i = 0; i < 4; ++i) out[1 + i] = static_cast<uint8_t>(dictionarySize >> (8 * i));
    stream.next_in = data.data();
    stream.avail_in = data.size();
    stream.next_out = out.data() + 5;
    stream.avail_out = out.size() - 5;
    const lzma_ret result = lzma_code(&stream, LZMA_FINISH);
    if (result == LZMA_STREAM_END) {
      out.resize(5 + static_cast<size_t>(stream.total_out));
      return true;
    }
    if (result != LZMA_OK && result != LZMA_BUF_ERROR) return false;
  }
  return false;
}

}  // namespace qpatch::authoring

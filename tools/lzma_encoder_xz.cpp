// liblzma's raw LZMA1 encoder, which always ends the data with a marker.
#include <lzma.h>

#include "tools/lzma_encoder.h"

namespace qpatch::tools {

bool EncodeLzmaBlock(std::span<const uint8_t> data, uint32_t dictionarySize, int level,
                     std::vector<uint8_t>& out) {
  lzma_options_lzma options;
  if (lzma_lzma_preset(&options, static_cast<uint32_t>(level)) != 0) return false;
  options.dict_size = dictionarySize;
  options.lc = 3;
  options.lp = 0;
  options.pb = 2;
  const lzma_filter filters[] = {{LZMA_FILTER_LZMA1, &options},
                                 {LZMA_VLI_UNKNOWN, nullptr}};
  // Incompressible data grows by a little over 1 %; retry larger should the
  // first guess ever be short.
  size_t capacity = 5 + data.size() + data.size() / 16 + 1024;
  for (int attempt = 0; attempt < 4; ++attempt, capacity *= 2) {
    out.assign(capacity, 0);
    out[0] = kLzmaPropertyByte;
    for (int i = 0; i < 4; ++i) out[1 + i] = static_cast<uint8_t>(dictionarySize >> (8 * i));
    size_t written = 5;
    const lzma_ret result = lzma_raw_buffer_encode(filters, nullptr, data.data(), data.size(),
                                                   out.data(), &written, out.size());
    if (result == LZMA_OK) {
      out.resize(written);
      return true;
    }
    if (result != LZMA_BUF_ERROR) return false;
  }
  return false;
}

}  // namespace qpatch::tools

#include "authoring/system/sha256.h"

#include <algorithm>
#include <cstring>

#if defined(__x86_64__) && defined(__GNUC__)
#include <cpuid.h>
#include <immintrin.h>
#define QPATCH_SHA_NI 1
#endif

namespace qpatch::authoring {
namespace {

constexpr uint32_t kRound[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

constexpr uint32_t Rotr(uint32_t x, int n) { return x >> n | x << (32 - n); }

#ifdef QPATCH_SHA_NI
// The processor's SHA extensions (with SSSE3 and SSE4.1 for the shuffles
// and blends around them): several times the portable rounds, so that the
// digest of a packed installer costs about what reading it does.
bool HasShaExtensions() {
  unsigned a, b, c, d;
  if (!__get_cpuid(1, &a, &b, &c, &d) || (c & bit_SSSE3) == 0 || (c & bit_SSE4_1) == 0) return false;
  if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
  return (b & bit_SHA) != 0;
}

// Four big-endian message words.
__attribute__((target("sha,ssse3,sse4.1"))) inline __m128i LoadWords(const uint8_t* p, __m128i byteSwap) {
  return _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), byteSwap);
}

// Four rounds: words are the group's four schedule words, k its four round
// constants. The round instruction does two rounds and takes its two words
// from the low half of its third operand.
__attribute__((target("sha,ssse3,sse4.1"))) inline void FourRounds(__m128i& abef, __m128i& cdgh,
                                                                    __m128i words, const uint32_t* k) {
  const __m128i message = _mm_add_epi32(words, _mm_loadu_si128(reinterpret_cast<const __m128i*>(k)));
  cdgh = _mm_sha256rnds2_epu32(cdgh, abef, message);
  abef = _mm_sha256rnds2_epu32(abef, cdgh, _mm_shuffle_epi32(message, 0x0E));
}

// The schedule words of a group from the four groups before it, oldest
// first: W[t] = s1(W[t-2]) + W[t-7] + s0(W[t-15]) + W[t-16].
__attribute__((target("sha,ssse3,sse4.1"))) inline __m128i NextWords(__m128i w0, __m128i w1, __m128i w2,
                                                                      __m128i w3) {
  return _mm_sha256msg2_epu32(_mm_add_epi32(_mm_sha256msg1_epu32(w0, w1), _mm_alignr_epi8(w3, w2, 4)),
                              w3);
}

// The 64 rounds over each block, written out group by group so that the
// schedule stays in four registers: the state is kept as ABEF and CDGH, as
// the round instruction takes it. The rounds are one chain of dependent
// instructions; the schedule of a later group is computed beside it.
__attribute__((target("sha,ssse3,sse4.1"))) void CompressShaNi(uint32_t* state, const uint8_t* data,
                                                                size_t blocks) {
  const __m128i byteSwap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
  __m128i cdab = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state)), 0xB1);
  __m128i efgh = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state + 4)), 0x1B);
  __m128i abef = _mm_alignr_epi8(cdab, efgh, 8);
  __m128i cdgh = _mm_blend_epi16(efgh, cdab, 0xF0);
  for (; blocks > 0; --blocks, data += 64) {
    const __m128i abefBefore = abef, cdghBefore = cdgh;
    __m128i w0 = LoadWords(data, byteSwap), w1 = LoadWords(data + 16, byteSwap);
    __m128i w2 = LoadWords(data + 32, byteSwap), w3 = LoadWords(data + 48, byteSwap);
    FourRounds(abef, cdgh, w0, kRound + 0);
    FourRounds(abef, cdgh, w1, kRound + 4);
    FourRounds(abef, cdgh, w2, kRound + 8);
    FourRounds(abef, cdgh, w3, kRound + 12);
    w0 = NextWords(w0, w1, w2, w3), FourRounds(abef, cdgh, w0, kRound + 16);
    w1 = NextWords(w1, w2, w3, w0), FourRounds(abef, cdgh, w1, kRound + 20);
    w2 = NextWords(w2, w3, w0, w1), FourRounds(abef, cdgh, w2, kRound + 24);
    w3 = NextWords(w3, w0, w1, w2), FourRounds(abef, cdgh, w3, kRound + 28);
    w0 = NextWords(w0, w1, w2, w3), FourRounds(abef, cdgh, w0, kRound + 32);
    w1 = NextWords(w1, w2, w3, w0), FourRounds(abef, cdgh, w1, kRound + 36);
    w2 = NextWords(w2, w3, w0, w1), FourRounds(abef, cdgh, w2, kRound + 40);
    w3 = NextWords(w3, w0, w1, w2), FourRounds(abef, cdgh, w3, kRound + 44);
    w0 = NextWords(w0, w1, w2, w3), FourRounds(abef, cdgh, w0, kRound + 48);
    w1 = NextWords(w1, w2, w3, w0), FourRounds(abef, cdgh, w1, kRound + 52);
    w2 = NextWords(w2, w3, w0, w1), FourRounds(abef, cdgh, w2, kRound + 56);
    w3 = NextWords(w3, w0, w1, w2), FourRounds(abef, cdgh, w3, kRound + 60);
    abef = _mm_add_epi32(abef, abefBefore);
    cdgh = _mm_add_epi32(cdgh, cdghBefore);
  }
  const __m128i feba = _mm_shuffle_epi32(abef, 0x1B);
  const __m128i dchg = _mm_shuffle_epi32(cdgh, 0xB1);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state), _mm_blend_epi16(feba, dchg, 0xF0));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state + 4), _mm_alignr_epi8(dchg, feba, 8));
}
#endif

bool CanAccelerate() {
#ifdef QPATCH_SHA_NI
  static const bool has = HasShaExtensions();
  return has;
#else
  return false;
#endif
}

}  // namespace

Sha256::Sha256(bool allowAcceleration)
    : state_{0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab,
             0x5be0cd19},
      accelerated_(allowAcceleration && CanAccelerate()) {}

void Sha256::CompressBlocks(const uint8_t* data, size_t blocks) {
#ifdef QPATCH_SHA_NI
  if (accelerated_) {
    CompressShaNi(state_.data(), data, blocks);
    return;
  }
#endif
  for (size_t i = 0; i < blocks; ++i) Compress(data + 64 * i);
}

void Sha256::Compress(const uint8_t* block) {
  uint32_t w[64];
  for (int i = 0; i < 16; ++i) {
    w[i] = uint32_t{block[4 * i]} << 24 | uint32_t{block[4 * i + 1]} << 16 |
           uint32_t{block[4 * i + 2]} << 8 | uint32_t{block[4 * i + 3]};
  }
  for (int i = 16; i < 64; ++i) {
    const uint32_t s0 = Rotr(w[i - 15], 7) ^ Rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
    const uint32_t s1 = Rotr(w[i - 2], 17) ^ Rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
    w[i] = w[i - 16] + s0 + w[i - 7] + s1;
  }
  uint32_t a = state_[0], b = state_[1], c = state_[2], d = state_[3];
  uint32_t e = state_[4], f = state_[5], g = state_[6], h = state_[7];
  for (int i = 0; i < 64; ++i) {
    const uint32_t t1 = h + (Rotr(e, 6) ^ Rotr(e, 11) ^ Rotr(e, 25)) + ((e & f) ^ (~e & g)) +
                        kRound[i] + w[i];
    const uint32_t t2 = (Rotr(a, 2) ^ Rotr(a, 13) ^ Rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
    h = g;
    g = f;
    f = e;
    e = d + t1;
    d = c;
    c = b;
    b = a;
    a = t1 + t2;
  }
  state_[0] += a, state_[1] += b, state_[2] += c, state_[3] += d;
  state_[4] += e, state_[5] += f, state_[6] += g, state_[7] += h;
}

void Sha256::Update(std::span<const uint8_t> data) {
  // An empty span may carry a null pointer (an empty mapped file), which
  // memcpy must not be given.
  if (data.empty()) return;
  totalBytes_ += data.size();
  size_t at = 0;
  if (pendingBytes_ > 0) {
    const size_t take = std::min(data.size(), pending_.size() - pendingBytes_);
    std::memcpy(pending_.data() + pendingBytes_, data.data(), take);
    pendingBytes_ += take;
    at = take;
    if (pendingBytes_ < pending_.size()) return;
    CompressBlocks(pending_.data(), 1);
    pendingBytes_ = 0;
  }
  const size_t blocks = (data.size() - at) / 64;
  CompressBlocks(data.data() + at, blocks);
  at += 64 * blocks;
  std::memcpy(pending_.data(), data.data() + at, data.size() - at);
  pendingBytes_ = data.size() - at;
}

std::array<uint8_t, 32> Sha256::Finish() {
  const uint64_t bits = totalBytes_ * 8;
  uint8_t tail[72] = {0x80};
  // Pad to 56 bytes mod 64, then the bit count, big-endian.
  const size_t padding = (pendingBytes_ < 56 ? 56 : 120) - pendingBytes_;
  for (int i = 0; i < 8; ++i) tail[padding + i] = static_cast<uint8_t>(bits >> (56 - 8 * i));
  Update({tail, padding + 8});
  std::array<uint8_t, 32> digest;
  for (int i = 0; i < 8; ++i) {
    for (int j = 0; j < 4; ++j) digest[4 * i + j] = static_cast<uint8_t>(state_[i] >> (24 - 8 * j));
  }
  return digest;
}

std::string Sha256Hex(std::span<const uint8_t> bytes,
                      const std::function<void(std::span<const uint8_t>)>& doneWith) {
  // Pieces of 1 MiB: small enough that what is handed back is let go soon,
  // large enough that the hand-back costs nothing beside the hash.
  constexpr size_t kPieceBytes = size_t{1} << 20;
  Sha256 hash;
  if (!doneWith) {
    hash.Update(bytes);
    return hash.FinishHex();
  }
  for (size_t at = 0; at < bytes.size(); at += kPieceBytes) {
    const std::span<const uint8_t> piece = bytes.subspan(at, std::min(kPieceBytes, bytes.size() - at));
    hash.Update(piece);
    doneWith(piece);
  }
  return hash.FinishHex();
}

std::string Sha256::FinishHex() {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  for (const uint8_t byte : Finish()) {
    text += kHex[byte >> 4];
    text += kHex[byte & 15];
  }
  return text;
}

}  // namespace qpatch::authoring

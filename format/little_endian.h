// Little-endian integers as every stored field of a patch is written: no
// alignment, the low byte first. Pure functions; safe on any thread.
#pragma once

#include <cstdint>
#include <vector>

namespace qpatch {

inline uint16_t LoadLe16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

inline uint32_t LoadLe32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

inline uint64_t LoadLe64(const uint8_t* p) { return LoadLe32(p) | uint64_t{LoadLe32(p + 4)} << 32; }

// Appends the low `bytes` bytes of value, the lowest first.
inline void AppendLe(std::vector<uint8_t>& out, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

inline void AppendLe16(std::vector<uint8_t>& out, uint16_t value) { AppendLe(out, value, 2); }
inline void AppendLe32(std::vector<uint8_t>& out, uint32_t value) { AppendLe(out, value, 4); }
inline void AppendLe64(std::vector<uint8_t>& out, uint64_t value) { AppendLe(out, value, 8); }

}  // namespace qpatch

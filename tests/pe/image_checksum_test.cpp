// The image checksum against a word-by-word sum folded at every step, the
// way the checksum is defined, for any cut of the bytes into pieces, and
// what CheckImageChecksum says of stamped, unstamped, damaged and foreign
// files.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "pe/image_checksum.h"

namespace qpatch::pe {
namespace {

uint32_t WordByWord(const std::vector<uint8_t>& b, uint64_t field) {
  uint32_t sum = 0;
  for (size_t i = 0; i < b.size(); i += 2) {
    auto at = [&](size_t j) -> uint32_t {
      return j < b.size() && !(j >= field && j < field + 4) ? b[j] : 0;
    };
    sum += at(i) | at(i + 1) << 8;
    sum = (sum & 0xFFFF) + (sum >> 16);
  }
  return sum + static_cast<uint32_t>(b.size());
}

std::vector<uint8_t> RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 random(seed);
  std::vector<uint8_t> b(n);
  for (uint8_t& x : b) x = static_cast<uint8_t>(random());
  return b;
}

TEST(ImageChecksum, SmallCasesByHand) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    uint64_t field;
    uint32_t sum;
  };
  const Case cases[] = {
      {"empty", {}, 100, 0},
      {"odd length: the last byte is a low half", {1, 0, 2, 0, 3}, 100, 1 + 2 + 3 + 5},
      {"the field counts as zeros", {1, 0, 2, 0, 0xFF, 0xFF, 0xFF, 0xFF, 3, 0}, 4, 1 + 2 + 3 + 10},
      {"carries wrap around", {0xFF, 0xFF, 0xFF, 0xFF, 2, 0}, 100, 2 + 6},
      {"a sum of 0xFFFF stays so", {0xFF, 0xFF}, 100, 0xFFFF + 2},
      {"the field cut by the end", {9, 0, 0xAA}, 2, 9 + 3},
      {"every byte 0xFF: each 64-bit add carries", std::vector<uint8_t>(4096, 0xFF), 100,
       0xFFFF + 4096},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ComputeImageChecksum(c.bytes, c.field), c.sum) << c.name;
    EXPECT_EQ(WordByWord(c.bytes, c.field), c.sum) << c.name << " (reference)";
  }
}

TEST(ImageChecksum, AnyCutIntoPiecesGivesTheSameSum) {
  const std::vector<uint8_t> bytes = RandomBytes(1001, 7);
  for (const uint64_t field : {uint64_t{88}, uint64_t{131}, uint64_t{998}, uint64_t{5000}}) {
    const uint32_t expected = WordByWord(bytes, field);
    ASSERT_EQ(ComputeImageChecksum(bytes, field), expected) << "field " << field;
    for (size_t cut = 0; cut <= bytes.size(); ++cut) {
      ChecksumSum sum(field);
      sum.Add({bytes.data(), cut});
      sum.Add({bytes.data() + cut, bytes.size() - cut});
      ASSERT_EQ(sum.Value(), expected) << "field " << field << ", cut at " << cut;
    }
    for (const size_t piece : {size_t{1}, size_t{3}, size_t{7}, size_t{64}}) {
      ChecksumSum sum(field);
      for (size_t at = 0; at < bytes.size(); at += piece) {
        sum.Add({bytes.data() + at, std::min(piece, bytes.size() - at)});
      }
      EXPECT_EQ(sum.Value(), expected) << "field " << field << ", pieces of " << piece;
    }
  }
}

// "MZ", the PE offset at 0x3C, "PE\0\0" there, and room for the optional
// header's checksum field (at PE offset + 88).
std::vector<uint8_t> Image(uint32_t peOffset, size_t size) {
  std::vector<uint8_t> b = RandomBytes(size, peOffset);
  b[0] = 'M';
  b[1] = 'Z';
  for (int i = 0; i < 4; ++i) b[0x3C + i] = static_cast<uint8_t>(peOffset >> (8 * i));
  b[peOffset] = 'P';
  b[peOffset + 1] = 'E';
  b[peOffset + 2] = b[peOffset + 3] = 0;
  return b;
}

void Stamp(std::vector<uint8_t>& b, uint32_t value) {
  uint64_t field = 0;
  ASSERT_TRUE(FindChecksumField(b, &field));
  for (int i = 0; i < 4; ++i) b[field + i] = static_cast<uint8_t>(value >> (8 * i));
}

TEST(ImageChecksum, CheckTellsStampedUnstampedDamagedAndForeign) {
  std::vector<uint8_t> stamped = Image(0x80, 4097);
  Stamp(stamped, 0);
  Stamp(stamped, ComputeImageChecksum(stamped, 0x80 + 88));
  ASSERT_EQ(CheckImageChecksum(stamped), ChecksumState::kMatches);

  std::vector<uint8_t> unstamped = stamped;
  Stamp(unstamped, 0);
  std::vector<uint8_t> noMz = stamped;
  noMz[0] = 'X';
  std::vector<uint8_t> noSignature = stamped;
  noSignature[0x81] = 'X';
  std::vector<uint8_t> peOffsetPastEnd = stamped;
  peOffsetPastEnd[0x3D] = 0x7F;
  std::vector<uint8_t> lengthened = stamped;
  lengthened.push_back(0);
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    ChecksumState state;
  };
  std::vector<Case> cases = {
      {"stamped", stamped, ChecksumState::kMatches},
      {"never stamped", unstamped, ChecksumState::kUnstamped},
      {"not MZ", noMz, ChecksumState::kNotAnImage},
      {"no PE signature", noSignature, ChecksumState::kNotAnImage},
      {"PE offset past the end", peOffsetPastEnd, ChecksumState::kNotAnImage},
      {"cut inside the header", {stamped.begin(), stamped.begin() + 0x80 + 90},
       ChecksumState::kNotAnImage},
      {"a zero byte appended", lengthened, ChecksumState::kMismatch},
      {"cut by one byte", {stamped.begin(), stamped.end() - 1}, ChecksumState::kMismatch},
  };
  for (const size_t at : {size_t{2}, size_t{0x80 + 4}, size_t{0x80 + 92}, stamped.size() / 2,
                          stamped.size() - 1}) {
    std::vector<uint8_t> damaged = stamped;
    damaged[at] ^= 0x01;
    cases.push_back({"one bit flipped", damaged, ChecksumState::kMismatch});
  }
  for (const Case& c : cases) {
    EXPECT_EQ(CheckImageChecksum(c.bytes), c.state) << c.name;
    EXPECT_EQ(ReadImageChecksum(c.bytes).state, c.state) << c.name;
  }

  // The values behind the states: what the header holds and what was summed.
  const uint32_t sum = ComputeImageChecksum(stamped, 0x80 + 88);
  const ImageChecksum whole = ReadImageChecksum(stamped);
  EXPECT_EQ(whole.stored, sum);
  EXPECT_EQ(whole.computed, sum);
  const ImageChecksum never = ReadImageChecksum(unstamped);
  EXPECT_EQ(never.stored, 0u);
  EXPECT_EQ(never.computed, sum) << "the field counts as zeros either way";
  const ImageChecksum longer = ReadImageChecksum(lengthened);
  EXPECT_EQ(longer.stored, sum);
  EXPECT_EQ(longer.computed, sum + 1) << "the length is part of the sum";
  const ImageChecksum foreign = ReadImageChecksum(noMz);
  EXPECT_EQ(foreign.stored, 0u);
  EXPECT_EQ(foreign.computed, 0u);
}

}  // namespace
}  // namespace qpatch::pe

// The image checksum against a word-by-word sum folded at every step, the
// way the checksum is defined, for any cut of the bytes into pieces or into
// parts summed apart, and what CheckImageChecksum says of stamped, unstamped, damaged and foreign
// files.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "pe/image_checksum.h"

namespace qpatch::pe {
namespace {

// Adds little-endian 16-bit words and folds after each one, which keeps the sum within 0xFFFF.
// Bytes of the four-byte field count as zeros, and so does the missing high half of an odd last
// word.
uint32_t WordByWord(const std::vector<uint8_t>& b, uint64_t field) {
  uint32_t sum = 0;
  for (size_t i = 0; i < b.size(); i += 2) {
    auto at = [&](size_t j) -> uint32_t {
      // The bound is tested first, so b[j] is not read past the end. The field is tested by byte,
      // not by word, so it may start at an odd offset: with field 131, byte 130 counts and its
      // word partner 131 does not.
      return j < b.size() && !(j >= field && j < field + 4) ? b[j] : 0;
    };
    sum += at(i) | at(i + 1) << 8;
    // One fold is enough: the most there can be is 0xFFFF + 0xFFFF = 0x1FFFE, which folds to
    // 0xFFFE + 1 = 0xFFFF.
    sum = (sum & 0xFFFF) + (sum >> 16);
  }
  // The length is added after the last fold and is not folded itself, so the result can need more
  // than 16 bits.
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
  // The carry case runs 0xFFFF + 0xFFFF = 0x1FFFE, folded to 0xFFFF; plus 2 is 0x10001, folded to
  // 2; plus the length 6 gives 8. A field of 100 lies past the end of the short inputs. In the
  // 4096 bytes it lies inside, but two words of 0xFFFF fewer change nothing, since adding 0xFFFF
  // to 0xFFFF folds back to 0xFFFF.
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
  // The field at an even offset, at an odd one, cut by the end (998 to 1001, of which 1001 bytes
  // hold three) and wholly past the end.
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

// Pieces summed apart from their own offsets and joined in order give the
// one-pass sum: at odd and even lengths and cuts, with the field before,
// after, straddling or inside a cut, and with parts of one byte or none.
TEST(ImageChecksum, PiecesSummedApartAndJoinedGiveTheOnePassSum) {
  struct Case {
    const char* name;
    size_t size;
    uint64_t field;
    std::vector<size_t> cuts;  // the parts' start offsets after 0, ascending
    bool allOnes = false;      // every byte 0xFF instead of random ones
  };
  const Case cases[] = {
      {"even size, even cuts", 4096, 200, {1024, 2048, 3072}},
      {"odd size, odd cuts", 4097, 200, {1023, 2049, 4095}},
      {"a cut splits the first word's halves", 1001, 500, {1}},
      {"the last part is the odd last byte", 1001, 500, {1000}},
      {"a cut inside the field", 1000, 130, {131}},
      {"cuts around every byte of the field", 1000, 130, {129, 130, 131, 132, 133, 134}},
      {"the field at a cut, odd offset", 999, 333, {333}},
      {"an empty part", 2000, 88, {700, 700, 1401}},
      {"parts of one byte", 64, 10, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}},
      {"no field in the file", 3001, 5000, {1500, 1501}},
      {"one part", 3001, 88, {}},
      {"all 0xFF: every part's lanes carry", 8191, 88, {2730, 5461}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<uint8_t> bytes =
        c.allOnes ? std::vector<uint8_t>(c.size, 0xFF) : RandomBytes(c.size, static_cast<uint32_t>(c.size));
    const uint32_t expected = WordByWord(bytes, c.field);
    ASSERT_EQ(ComputeImageChecksum(bytes, c.field), expected);

    std::vector<size_t> starts = {0};
    starts.insert(starts.end(), c.cuts.begin(), c.cuts.end());
    ChecksumSum whole(c.field);
    for (size_t i = 0; i < starts.size(); ++i) {
      const size_t end = i + 1 < starts.size() ? starts[i + 1] : bytes.size();
      ChecksumSum part(c.field, starts[i]);
      part.Add({bytes.data() + starts[i], end - starts[i]});
      EXPECT_EQ(part.end(), end);
      ASSERT_TRUE(whole.Join(part)) << "part at " << starts[i];
    }
    EXPECT_EQ(whole.end(), bytes.size());
    EXPECT_EQ(whole.Value(), expected);
  }
}

TEST(ImageChecksum, JoinRefusesAPieceThatDoesNotFollow) {
  const std::vector<uint8_t> bytes = RandomBytes(100, 3);
  ChecksumSum first(40);
  first.Add({bytes.data(), 50});
  const uint32_t before = first.Value();
  struct Case {
    const char* name;
    uint64_t field;
    uint64_t start;
  };
  const Case cases[] = {
      {"a gap", 40, 51},
      {"an overlap", 40, 49},
      {"another field", 44, 50},
  };
  for (const Case& c : cases) {
    ChecksumSum next(c.field, c.start);
    next.Add({bytes.data() + c.start, 10});
    EXPECT_FALSE(first.Join(next)) << c.name;
    EXPECT_EQ(first.end(), 50u) << c.name;
    EXPECT_EQ(first.Value(), before) << c.name;
  }
}

// "MZ", the PE offset at 0x3C, "PE\0\0" there, and room for the optional
// header's checksum field (at PE offset + 88).
std::vector<uint8_t> Image(uint32_t peOffset, size_t size) {
  // The random bytes go in first and the header over them, so the checksum field holds random
  // bytes until Stamp writes it. The size must reach at least peOffset + 92.
  std::vector<uint8_t> b = RandomBytes(size, peOffset);
  b[0] = 'M';
  b[1] = 'Z';
  for (int i = 0; i < 4; ++i) b[0x3C + i] = static_cast<uint8_t>(peOffset >> (8 * i));
  b[peOffset] = 'P';
  b[peOffset + 1] = 'E';
  b[peOffset + 2] = b[peOffset + 3] = 0;
  return b;
}

// Writes the value little-endian. A failed ASSERT leaves only this function, but it does so before
// the loop, which would otherwise write over the first bytes of the file.
void Stamp(std::vector<uint8_t>& b, uint32_t value) {
  uint64_t field = 0;
  ASSERT_TRUE(FindChecksumField(b, &field));
  for (int i = 0; i < 4; ++i) b[field + i] = static_cast<uint8_t>(value >> (8 * i));
}

TEST(ImageChecksum, CheckTellsStampedUnstampedDamagedAndForeign) {
  std::vector<uint8_t> stamped = Image(0x80, 4097);
  Stamp(stamped, 0);
  // The field counts as zeros in the sum, so storing the sum there does not change what a later
  // check computes.
  Stamp(stamped, ComputeImageChecksum(stamped, 0x80 + 88));
  ASSERT_EQ(CheckImageChecksum(stamped), ChecksumState::kMatches);

  std::vector<uint8_t> unstamped = stamped;
  Stamp(unstamped, 0);
  std::vector<uint8_t> noMz = stamped;
  noMz[0] = 'X';
  std::vector<uint8_t> noSignature = stamped;
  noSignature[0x81] = 'X';
  std::vector<uint8_t> peOffsetPastEnd = stamped;
  // Byte 0x3D is the second of the little-endian PE offset, so 0x80 becomes 0x7F80 = 32640 in a
  // file of 4097 bytes.
  peOffsetPastEnd[0x3D] = 0x7F;
  std::vector<uint8_t> lengthened = stamped;
  // The odd last byte was a low half with a zero above it. The new byte takes the place of that
  // zero, so the words add up as before and only the length adds 1.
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
  // These offsets miss "MZ", the PE offset, the signature and the field, so the file stays an
  // image with the same stored value. Each offset is even, so the flip changes one word by 1,
  // which the fold cannot hide.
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

// Summed in pieces for a caller that lets each go once summed: the same
// answer for images under, at and over a piece, an odd length among them,
// and every byte handed back once, in file order.
TEST(ImageChecksum, ReadInPiecesGivesTheSameAnswerAndHandsBackEveryByte) {
  for (const size_t size : {size_t{4097}, kChecksumPieceBytes, 3 * kChecksumPieceBytes + 3}) {
    SCOPED_TRACE(size);
    std::vector<uint8_t> image = Image(0x80, size);
    Stamp(image, ComputeImageChecksum(image, 0x80 + 88));
    const uint8_t* next = image.data();
    size_t pieces = 0;
    const ImageChecksum read = ReadImageChecksum(image, [&](std::span<const uint8_t> piece) {
      EXPECT_EQ(piece.data(), next);
      next = piece.data() + piece.size();
      ++pieces;
    });
    EXPECT_EQ(next, image.data() + image.size());
    EXPECT_EQ(pieces, (size + kChecksumPieceBytes - 1) / kChecksumPieceBytes);
    const ImageChecksum whole = ReadImageChecksum(image);
    EXPECT_EQ(read.state, ChecksumState::kMatches);
    EXPECT_EQ(read.stored, whole.stored);
    EXPECT_EQ(read.computed, whole.computed);
  }
}

}  // namespace
}  // namespace qpatch::pe

// qpatch list's rows: each record read as the applier reads it, a whole
// file's image header told even when it is too short to say anything, and
// the walk stopped at the first record that does not read, with the
// record named.
#include "authoring/ship/record_rows.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "format/record.h"

namespace qpatch::authoring {
namespace {

void Append(std::vector<uint8_t>& blob, uint8_t kind, std::u16string_view name, std::vector<uint8_t> data,
            uint64_t offset = 0) {
  AppendRecordHeader(blob, kind, name, data.size(), offset);
  blob.insert(blob.end(), data.begin(), data.end());
}

TEST(RecordRows, EveryRecordThenWhereTheWalkStopped) {
  // An image header: 640000 bytes in blocks of 512 KiB, then its table.
  const std::vector<uint8_t> image = {0x00, 0xc4, 0x09, 0, 0, 0, 0, 0, 0x00, 0x00, 0x08, 0x00, 9, 9};
  std::vector<uint8_t> blob;
  Append(blob, RECORD_WHOLE_FILE, u"Bin/big.dat", image);
  Append(blob, RECORD_IN_PLACE, u"Data/a.pak", {1, 2, 3}, uint64_t{1} << 33);
  Append(blob, RECORD_WHOLE_FILE, u"short.dat", {1, 2, 3});  // no whole header
  const size_t cutAt = blob.size();
  Append(blob, RECORD_WHOLE_FILE, u"cut.dat", {1, 2, 3, 4});
  blob.resize(blob.size() - 2);

  RecordRows rows(blob);
  std::vector<RecordRow> read;
  for (RecordRow row; rows.Next(row);) read.push_back(row);
  ASSERT_EQ(read.size(), 3u);
  EXPECT_EQ(read[0].name, "Bin/big.dat");
  EXPECT_EQ(read[0].stored, image.size());
  EXPECT_TRUE(read[0].imageReadable);
  EXPECT_EQ(read[0].decodedSize, 640000u);
  EXPECT_EQ(read[0].blocks, 2u);
  EXPECT_EQ(read[1].index, 1u);
  EXPECT_EQ(read[1].kind, RECORD_IN_PLACE);
  EXPECT_EQ(read[1].offset, uint64_t{1} << 33);
  EXPECT_EQ(read[1].stored, 3u);
  EXPECT_FALSE(read[2].imageReadable);

  RecordRow unchanged;
  EXPECT_FALSE(rows.Next(unchanged));  // the walk stays stopped
  const Problem stop = rows.Stop("p.bin");
  EXPECT_EQ(stop.code, ProblemCode::kRecordStopped);
  EXPECT_EQ(stop.path, "p.bin");
  const std::string text = ProblemText(stop);
  EXPECT_NE(text.find("record 3 (whole \"cut.dat\") at byte " + std::to_string(cutAt)), std::string::npos)
      << text;
  EXPECT_NE(text.find("APPLY_CORRUPT"), std::string::npos) << text;

  // A payload read to its end stops with no problem.
  blob.resize(cutAt);
  RecordRows whole(blob);
  for (RecordRow row; whole.Next(row);) {
  }
  EXPECT_TRUE(whole.Stop("p.bin").empty());
}

}  // namespace
}  // namespace qpatch::authoring

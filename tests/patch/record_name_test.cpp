/*
 * Checks the two guards on a record's name, with IsSafeRecordName judging where a name may lead
 * and ReadPatchRecord refusing one too long for its buffer.
 */
#include <gtest/gtest.h>

#include <string>

#include "patch/patch_record.h"
#include "patch/utf16.h"
#include "tests/patch/patch_fixture.h"

namespace qpatch {
namespace {

std::string Shown(std::u16string_view name) {
  std::string out;
  (void)AppendUtf8(name, out, true);
  return out;
}

// Either separator splits components, and one bad component spoils the name, even "Bin/..", which
// climbs no higher than the root. An empty name passes.
TEST(RecordName, OnlyNamesBelowTheGameRootAreSafe) {
  struct Case {
    std::u16string_view name;
    bool safe;
  };
  // Device names match in any case, on the part before the first dot and without trailing spaces:
  // "prn.txt.bak" and "NUL .txt" fail. COM10, LPT0 and nul_file are ordinary names.
  const Case cases[] = {
      {u"Bin/Tolmir2.exe", true},
      {u"Data\\pack0.pak", true},
      {u"Docs/notes/readme.txt", true},
      {u"", true},
      {u"a/./b.dat", true},
      {u"...", true},
      {u"..data/x..y/z..", true},
      {u"CONSOLE.txt", true},
      {u"Bin/COM10", true},
      {u"LPT0.dat", true},
      {u"nul_file", true},
      {u"数据/文件.dat", true},
      {u"/etc/passwd", false},
      {u"\\Windows\\win.ini", false},
      {u"\\\\server\\share\\x", false},
      {u"\\\\?\\C:\\x", false},
      {u"\\\\.\\PhysicalDrive0", false},
      {u"C:x.dat", false},
      {u"C:\\Windows\\x.dat", false},
      {u"Bin/game.ini:stream", false},
      {u"..", false},
      {u"../x.dat", false},
      {u"..\\x.dat", false},
      {u"Bin/../../x.dat", false},
      {u"Bin\\..\\..\\x.dat", false},
      {u"Bin/..", false},
      {u"CON", false},
      {u"con", false},
      {u"Bin/NUL", false},
      {u"Data\\aux.pak", false},
      {u"prn.txt.bak", false},
      {u"COM1", false},
      {u"com9.log", false},
      {u"Lpt5", false},
      {u"NUL .txt", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Shown(c.name));
    EXPECT_EQ(IsSafeRecordName(c.name), c.safe);
  }
}

TEST(RecordName, FillsTheBufferUpTo511Units) {
  struct Case {
    size_t units;
    int fault;
  };
  // 511 and 512 sit on either side of the limit; 65535 is the most a 16-bit length can hold.
  for (const Case& c : {Case{0, FAULT_NONE}, Case{511, FAULT_NONE}, Case{512, FAULT_NAME_TOO_LONG},
                        Case{65535, FAULT_NAME_TOO_LONG}}) {
    SCOPED_TRACE(c.units);
    const std::u16string name(c.units, u'n');
    const testing::Bytes blob = testing::InPlaceRecord(name, 7, {1, 2, 3});
    PatchRecord record;
    uint32_t headerBytes = 0;
    EXPECT_EQ(ReadPatchRecord(blob.data(), static_cast<uint32_t>(blob.size()), &record, &headerBytes),
              c.fault);
    if (c.fault == FAULT_NONE) {
      EXPECT_EQ(RecordName(record), name);
      EXPECT_EQ(record.offset, 7u);
      EXPECT_EQ(record.dataSize, 3u);
      // Each UTF-16 unit takes two bytes, so 511 units make a header of 1041 bytes.
      EXPECT_EQ(headerBytes, 19 + 2 * c.units);
      // data points into the blob itself, so the blob must outlive the record.
      EXPECT_EQ(record.data, blob.data() + headerBytes);
    } else {
      EXPECT_EQ(headerBytes, 3u);  // kind and nameLength were read, nothing more
      // A refused name leaves the buffer empty, not partly filled.
      EXPECT_EQ(record.name[0], 0);
    }
  }
}

}  // namespace
}  // namespace qpatch

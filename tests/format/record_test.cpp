// The record codec: the stored layout pinned byte by byte, the writer and
// the reader agreeing on it, the one walk over a blob, and the name checks.
#include "format/record.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "format/utf16.h"

namespace qpatch {
namespace {

using Bytes = std::vector<uint8_t>;

std::string Shown(std::u16string_view name) {
  std::string out;
  (void)AppendUtf8(name, out, true);
  return out;
}

Bytes Record(uint8_t kind, std::u16string_view name, const Bytes& data, uint64_t offset = 0) {
  Bytes out;
  AppendRecordHeader(out, kind, name, data.size(), offset);
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

// What the installer's payloads hold, written out by hand: if the writer
// and the reader drifted together, these rows still catch it.
TEST(RecordCodec, StoredLayoutIsPinned) {
  struct Case {
    const char* name;
    uint8_t kind;
    std::u16string_view recordName;
    Bytes data;
    uint64_t offset;
    Bytes stored;
  };
  const Case cases[] = {
      {"in place", RECORD_IN_PLACE, u"a/\u6587", {0xAA, 0xBB}, 0x0102030405060708,
       {0x00, 0x03, 0x00, 'a', 0, '/', 0, 0x87, 0x65,               // kind, nameLength, name
        0x02, 0, 0, 0, 0, 0, 0, 0,                                   // dataSize
        0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01, 0xAA, 0xBB}},  // offset, data
      {"whole file", RECORD_WHOLE_FILE, u"x", {0x11}, 0,
       {0x01, 0x01, 0x00, 'x', 0, 0x01, 0, 0, 0, 0, 0, 0, 0, 0x11}},
      {"empty name, no data", RECORD_IN_PLACE, u"", {}, 0,
       {0x00, 0x00, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Record(c.kind, c.recordName, c.data, c.offset), c.stored);
    EXPECT_EQ(RecordHeaderBytes(c.kind, c.recordName.size()), c.stored.size() - c.data.size());

    PatchRecord record;
    uint32_t headerBytes = 0;
    ASSERT_EQ(ReadPatchRecord(c.stored.data(), static_cast<uint32_t>(c.stored.size()), &record,
                              &headerBytes),
              FAULT_NONE);
    EXPECT_EQ(record.kind, c.kind);
    EXPECT_EQ(RecordName(record), c.recordName);
    EXPECT_EQ(record.dataSize, c.data.size());
    EXPECT_EQ(record.offset, c.offset);
    EXPECT_EQ(headerBytes, c.stored.size() - c.data.size());
    EXPECT_EQ(record.data, c.stored.data() + headerBytes);
  }
}

// Any kind but 0 is a whole-file record and stores no offset.
TEST(RecordCodec, EveryNonZeroKindReadsAsWholeFile) {
  for (const int kind : {1, 2, 255}) {
    SCOPED_TRACE(kind);
    const Bytes blob = Record(static_cast<uint8_t>(kind), u"f", {7, 8, 9});
    EXPECT_EQ(blob.size(), 11u + 2 + 3);
    PatchRecord record;
    uint32_t headerBytes = 0;
    ASSERT_EQ(ReadPatchRecord(blob.data(), static_cast<uint32_t>(blob.size()), &record, &headerBytes),
              FAULT_NONE);
    EXPECT_EQ(record.kind, kind);
    EXPECT_EQ(record.offset, 0u);
    EXPECT_EQ(headerBytes, 13u);
  }
}

TEST(RecordCodec, FillsTheNameBufferUpTo511Units) {
  struct Case {
    size_t units;
    int fault;
  };
  for (const Case& c : {Case{0, FAULT_NONE}, Case{511, FAULT_NONE}, Case{512, FAULT_NAME_TOO_LONG},
                        Case{65535, FAULT_NAME_TOO_LONG}}) {
    SCOPED_TRACE(c.units);
    const std::u16string name(c.units, u'n');
    const Bytes blob = Record(RECORD_IN_PLACE, name, {1, 2, 3}, 7);
    PatchRecord record;
    uint32_t headerBytes = 0;
    EXPECT_EQ(ReadPatchRecord(blob.data(), static_cast<uint32_t>(blob.size()), &record, &headerBytes),
              c.fault);
    if (c.fault == FAULT_NONE) {
      EXPECT_EQ(RecordName(record), name);
      EXPECT_EQ(record.offset, 7u);
      EXPECT_EQ(record.dataSize, 3u);
      EXPECT_EQ(headerBytes, 19 + 2 * c.units);
      EXPECT_EQ(record.data, blob.data() + headerBytes);
    } else {
      EXPECT_EQ(headerBytes, 3u);  // kind and nameLength were read, nothing more
      EXPECT_EQ(record.name[0], 0);
    }
  }
}

// A blob of two records cut at every length: the cursor reads the records
// that lie whole inside the cut, then either ends exactly or stops on the
// cut record with the fault of the field the cut falls in (trailing bytes
// when fewer are left than any record takes), having counted
// only the whole fields before it. The bytes behind the cut stay in memory,
// so a read past the cut would go unnoticed but for the results.
TEST(RecordCursor, WalksRecordsAndStopsOnTheFieldACutFallsIn) {
  struct Field {
    uint32_t end;  // offset in the record just behind the field
    int fault;     // when the blob ends inside it
  };
  struct Case {
    const char* name;
    Bytes second;
    std::vector<Field> fields;
  };
  const Bytes first = Record(RECORD_WHOLE_FILE, u"one", {1, 2, 3, 4});
  const Case cases[] = {
      {"in place",
       Record(RECORD_IN_PLACE, u"ab", {9, 9, 9}, 5),
       {{1, FAULT_CUT_NAME_LENGTH}, {3, FAULT_CUT_NAME_LENGTH}, {7, FAULT_CUT_NAME},
        {15, FAULT_CUT_DATA_SIZE}, {23, FAULT_CUT_OFFSET}, {26, FAULT_CUT_DATA}}},
      {"whole file",
       Record(RECORD_WHOLE_FILE, u"c", {5, 6}),
       {{1, FAULT_CUT_NAME_LENGTH}, {3, FAULT_CUT_NAME_LENGTH}, {5, FAULT_CUT_NAME},
        {13, FAULT_CUT_DATA_SIZE}, {15, FAULT_CUT_DATA}}},
  };
  for (const Case& c : cases) {
    Bytes blob = first;
    blob.insert(blob.end(), c.second.begin(), c.second.end());
    const auto start = static_cast<uint32_t>(first.size());
    for (uint32_t cut = 0; cut <= blob.size(); ++cut) {
      SCOPED_TRACE(std::string(c.name) + ", cut at " + std::to_string(cut));
      RecordCursor cursor(blob.data(), cut);
      PatchRecord record;
      if (cut == 0) {
        EXPECT_TRUE(cursor.AtEnd());
        continue;
      }
      if (cut < start) {
        EXPECT_NE(cursor.Next(&record), FAULT_NONE);
        EXPECT_EQ(cursor.index(), 0u);
        EXPECT_EQ(cursor.offset(), 0u);
        continue;
      }
      ASSERT_EQ(cursor.Next(&record), FAULT_NONE);
      EXPECT_EQ(cursor.index(), 1u);
      EXPECT_EQ(cursor.offset(), start);
      EXPECT_EQ(RecordName(record), u"one");
      if (cut == start || cut == blob.size()) {
        if (cut == blob.size()) {
          ASSERT_EQ(cursor.Next(&record), FAULT_NONE);
        }
        EXPECT_TRUE(cursor.AtEnd());
        EXPECT_EQ(cursor.offset(), cut);
        EXPECT_EQ(cursor.Next(&record), FAULT_CUT_NAME_LENGTH);  // nothing left to read
        EXPECT_EQ(cursor.headerBytes(), 0u);
        continue;
      }
      const uint32_t into = cut - start;
      uint32_t wholeFields = 0;
      int fault = FAULT_NONE;
      for (const Field& f : c.fields) {
        if (into < f.end) {
          fault = f.fault;
          break;
        }
        wholeFields = f.end;
      }
      // Too few bytes for any record: trailing bytes, whichever field they cut.
      if (into < kSmallestRecordBytes) fault = FAULT_TRAILING_BYTES;
      EXPECT_EQ(cursor.Next(&record), fault);
      EXPECT_EQ(cursor.headerBytes(), wholeFields);
      // The cursor stays on the refused record.
      EXPECT_FALSE(cursor.AtEnd());
      EXPECT_EQ(cursor.index(), 1u);
      EXPECT_EQ(cursor.offset(), start);
      EXPECT_EQ(cursor.Next(&record), fault);
    }
  }
}

// Bytes after the last record that cannot be one are named as such, not
// by what their first bytes would mean as a name length or name.
TEST(RecordCursor, NamesTrailingBytesThatFormNoRecord) {
  struct Case {
    const char* name;
    Bytes tail;
    int fault;
  };
  const Case cases[] = {
      {"3 bytes reading as a name length of 65535", {1, 0xFF, 0xFF}, FAULT_TRAILING_BYTES},
      {"1 zero byte", {0}, FAULT_TRAILING_BYTES},
      {"10 bytes, one short of the smallest record", Bytes(10, 0), FAULT_TRAILING_BYTES},
      {"11 bytes, enough for a record: the field's own fault",
       {1, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0},
       FAULT_NAME_TOO_LONG},
      {"11 zero bytes: a cut in-place record", Bytes(11, 0), FAULT_CUT_OFFSET},
  };
  for (const Case& c : cases) {
    Bytes blob = Record(RECORD_WHOLE_FILE, u"one", {1, 2});
    const auto last = static_cast<uint32_t>(blob.size());
    blob.insert(blob.end(), c.tail.begin(), c.tail.end());
    RecordCursor cursor(blob.data(), static_cast<uint32_t>(blob.size()));
    PatchRecord record;
    ASSERT_EQ(cursor.Next(&record), FAULT_NONE) << c.name;
    EXPECT_EQ(cursor.Next(&record), c.fault) << c.name;
    EXPECT_EQ(cursor.offset(), last) << c.name;
  }
}

TEST(RecordCursor, RefusesAnUnsafeNameWithTheRecordRead) {
  const Bytes blob = Record(RECORD_WHOLE_FILE, u"../x.dat", {1});
  RecordCursor cursor(blob.data(), static_cast<uint32_t>(blob.size()));
  PatchRecord record;
  EXPECT_EQ(cursor.Next(&record), FAULT_UNSAFE_NAME);
  EXPECT_EQ(cursor.headerBytes(), blob.size() - 1);
  EXPECT_EQ(cursor.offset(), 0u);
}

TEST(RecordName, OnlyNamesBelowTheGameRootAreSafe) {
  struct Case {
    std::u16string_view name;
    bool safe;
  };
  const Case cases[] = {
      {u"Bin/Tolmir2.exe", true},
      {u"Data\\pack0.pak", true},
      {u"Docs/notes/readme.txt", true},
      {u"", true},
      {u"..data/x..y/z", true},
      {u".hidden/x.dat", true},
      {u"a//b.dat", true},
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
      {u"CONIN$", false},
      {u"Bin/conout$.txt", false},
      {u"CONIN", true},
      {u"CONOUT$$", true},
      {u"COM\u00B9", false},
      {u"Data/lpt\u00B2.pak", false},
      {u"LPT\u00B3", false},
      {u"COM\u2074", true},
      {u"COM\u00B9\u00B9", true},
      // Windows drops a trailing dot or space when it opens a name, so the
      // file reached would not be the one named.
      {u"Data/a.dat.", false},
      {u"Data/a.dat ", false},
      {u"Data./a.dat", false},
      {u"Data /a.dat", false},
      {u"a/./b.dat", false},
      {u"...", false},
      {u"..data/x..y/z..", false},
      {u"Data\\a.dat.", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Shown(c.name));
    EXPECT_EQ(IsSafeRecordName(c.name), c.safe);
  }
}

// The game root is at least "C:\\G\\U\\..\\" (10 units): a path stops at 259
// units, a folder the applier creates (the name up to its last "/") at 247.
TEST(RecordName, RoomUnderTheGameRoot) {
  struct Case {
    std::u16string name;
    size_t room;
  };
  const Case cases[] = {
      {u"Bin/Tolmir2.exe", 259 - 15},
      {u"", 247},
      {std::u16string(249, u'a'), 10},
      {std::u16string(250, u'a'), 9},
      {std::u16string(259, u'a'), 0},
      {std::u16string(491, u'a'), 0},
      {std::u16string(237, u'f') + u"/x", 10},
      {std::u16string(238, u'f') + u"/x", 9},
      {std::u16string(240, u'f') + u"\\x", 17},  // no folder is created at "\\"
      {std::u16string(100, u'f') + u"/" + std::u16string(148, u'x'), 10},
      {std::u16string(100, u'f') + u"/" + std::u16string(149, u'x'), 9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name.size());
    EXPECT_EQ(GameRootRoom(c.name), c.room);
    EXPECT_EQ(FitsShortestGameRoot(c.name), c.room >= kShortestGameRootUnits);
  }
  EXPECT_EQ(kShortestGameRootUnits, std::u16string_view(u"C:\\G\\U\\..\\").size());
}

}  // namespace
}  // namespace qpatch

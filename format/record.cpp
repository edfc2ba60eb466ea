/*
 * Reads, writes and vets the records of a payload blob. ReadPatchRecord takes the fields front to
 * back, testing the bytes left before each one after kind, and accepts a record only once its name
 * has passed RecordNameFault. RecordCursor::Next repeats that from a stored offset, which moves
 * only on success. AppendRecordHeader and RecordHeaderBytes follow the same layout, so a change to
 * one field must be made in all three.
 */
#include "format/record.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "format/little_endian.h"

namespace qpatch {
namespace {

bool IsSeparator(char16_t c) { return c == u'\\' || c == u'/'; }

char16_t AsciiUpper(char16_t c) { return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - 32) : c; }

// Windows opens these as devices in any folder, whatever extension follows.
// Its port numbers are 1-9 and the superscripts 1-3 (U+00B9, U+00B2, U+00B3).
bool IsDeviceName(std::u16string_view component) {
  // "con .txt" is cut to "con " and then "con", so it matches CON; "COM10" has five units and
  // matches nothing.
  std::u16string_view base = component.substr(0, component.find(u'.'));
  while (!base.empty() && base.back() == u' ') base.remove_suffix(1);
  static constexpr std::array<std::u16string_view, 6> kPlain = {u"CON",    u"PRN",    u"AUX",
                                                                u"NUL",    u"CONIN$", u"CONOUT$"};
  static constexpr std::array<std::u16string_view, 2> kNumbered = {u"COM", u"LPT"};
  auto isPortNumber = [](char16_t c) {
    return (c >= u'1' && c <= u'9') || c == u'\u00B9' || c == u'\u00B2' || c == u'\u00B3';
  };
  // Folds only a, so upper must already be in capitals.
  auto sameUpper = [](std::u16string_view a, std::u16string_view upper) {
    if (a.size() != upper.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      if (AsciiUpper(a[i]) != upper[i]) return false;
    }
    return true;
  };
  for (std::u16string_view device : kPlain) {
    if (sameUpper(base, device)) return true;
  }
  if (base.size() == 4 && isPortNumber(base[3])) {
    for (std::u16string_view device : kNumbered) {
      if (sameUpper(base.substr(0, 3), device)) return true;
    }
  }
  return false;
}

}  // namespace

int ReadPatchRecord(const uint8_t* p, uint32_t left, PatchRecord* record, uint32_t* headerBytes) {
  // The zeroes end the name, leave offset 0 for records that store none, and keep unread fields
  // defined after a fault.
  std::memset(record, 0, sizeof(*record));
  const uint8_t* const start = p;
  // Captures p by reference, so each return reports just the fields already stepped over.
  auto done = [&](int fault) {
    *headerBytes = static_cast<uint32_t>(p - start);
    return fault;
  };

  // Read without a test: with left at 0 the subtraction below would wrap and defeat every later
  // check.
  record->kind = *p;
  p += 1;
  left -= 1;

  if (left < 2) return done(FAULT_CUT_NAME_LENGTH);
  record->nameLength = LoadLe16(p);
  p += 2;
  left -= 2;
  // Stopping at 511 units leaves at least one zero unit in the buffer, which RecordName needs to
  // find the end.
  if (record->nameLength >= kNameUnits) return done(FAULT_NAME_TOO_LONG);

  const uint32_t nameBytes = 2u * record->nameLength;
  if (left < nameBytes) return done(FAULT_CUT_NAME);
  for (uint32_t i = 0; i < record->nameLength; ++i) record->name[i] = LoadLe16(p + 2 * i);
  p += nameBytes;
  left -= nameBytes;

  if (left < 8) return done(FAULT_CUT_DATA_SIZE);
  record->dataSize = LoadLe64(p);
  p += 8;
  left -= 8;

  if (record->kind == RECORD_IN_PLACE) {
    if (left < 8) return done(FAULT_CUT_OFFSET);
    record->offset = LoadLe64(p);
    p += 8;
    left -= 8;
  }

  // Compared in 64 bits, before any narrowing, so a huge dataSize cannot wrap past the test.
  if (record->dataSize > left) return done(FAULT_CUT_DATA);
  record->data = p;
  if (!IsSafeRecordName(RecordName(*record))) return done(FAULT_UNSAFE_NAME);
  return done(FAULT_NONE);
}

int RecordCursor::Next(PatchRecord* record) {
  // ReadPatchRecord needs at least one byte, so the end is handled here.
  if (AtEnd()) {
    std::memset(record, 0, sizeof(*record));
    headerBytes_ = 0;
    return FAULT_CUT_NAME_LENGTH;
  }
  const int fault = ReadPatchRecord(blob_ + offset_, size_ - offset_, record, &headerBytes_);
  // With 5 bytes left, even a nameLength of 600 gives FAULT_TRAILING_BYTES rather than
  // FAULT_NAME_TOO_LONG.
  if (fault != FAULT_NONE) return size_ - offset_ < kSmallestRecordBytes ? FAULT_TRAILING_BYTES : fault;
  // Exact: ReadPatchRecord has checked dataSize against the bytes left.
  offset_ += headerBytes_ + static_cast<uint32_t>(record->dataSize);
  ++index_;
  return FAULT_NONE;
}

static_assert(kSmallestRecordBytes == 1 + 2 + 8, "kind, nameLength, dataSize");

uint64_t RecordHeaderBytes(uint8_t kind, uint64_t nameLength) {
  return (kind == RECORD_IN_PLACE ? 19 : 11) + 2 * nameLength;
}

void AppendRecordHeader(std::vector<uint8_t>& out, uint8_t kind, std::u16string_view name,
                        uint64_t dataSize, uint64_t offset) {
  out.push_back(kind);
  // The count must match the units written below: 65536 units would store 0, and a reader would
  // take the name for the next fields.
  AppendLe16(out, static_cast<uint16_t>(name.size()));
  for (const char16_t unit : name) AppendLe16(out, unit);
  AppendLe64(out, dataSize);
  if (kind == RECORD_IN_PLACE) AppendLe64(out, offset);
}

std::u16string_view RecordName(const PatchRecord& record) {
  return std::u16string_view(record.name);
}

NameFault RecordNameFault(std::u16string_view name) {
  // Tested apart from the loop, which would pass a leading separator as an allowed empty
  // component.
  if (!name.empty() && IsSeparator(name.front())) return NameFault::kAbsolute;
  if (name.find(u':') != std::u16string_view::npos) return NameFault::kColon;
  size_t at = 0;
  // The <= gives an empty name, or the end of "a/", one last empty component; substr accepts at ==
  // size.
  while (at <= name.size()) {
    size_t end = at;
    while (end < name.size() && !IsSeparator(name[end])) ++end;
    const std::u16string_view component = name.substr(at, end - at);
    // Comes before the trailing-dot test, which would also catch ".." but report another fault.
    if (component == u"..") return NameFault::kParent;
    if (IsDeviceName(component)) return NameFault::kDevice;
    if (!component.empty() && (component.back() == u'.' || component.back() == u' ')) {
      return NameFault::kTrailingDotOrSpace;
    }
    at = end + 1;
  }
  return NameFault::kNone;
}

bool IsSafeRecordName(std::u16string_view name) { return RecordNameFault(name) == NameFault::kNone; }

size_t GameRootRoom(std::u16string_view name) {
  const size_t slash = name.rfind(u'/');
  const size_t folder = slash == std::u16string_view::npos ? 0 : slash;
  const size_t longestPath = kMaxPathUnits - 1, longestFolder = kMaxFolderUnits - 1;
  // The inner minimums keep the unsigned subtractions from wrapping. "Bin/game.ini" has 12 units
  // and a folder of 3, so the room is min(259 - 12, 247 - 3) = 244.
  return std::min(longestPath - std::min(name.size(), longestPath),
                  longestFolder - std::min(folder, longestFolder));
}

bool FitsShortestGameRoot(std::u16string_view name) { return GameRootRoom(name) >= kShortestGameRootUnits; }

}  // namespace qpatch

/*
 * Decodes one patch record from a byte buffer: kind, name length, name, data size, an offset for
 * in-place records, then the data. Each field is read only after the bytes left are known to cover
 * it, and the first failing check ends the read with its own fault code. Once the fields are read,
 * the name is split into components and refused if it is rooted, holds a colon, climbs with ".."
 * or names a device.
 */
#include "patch/patch_record.h"

#include <array>
#include <cstring>

namespace qpatch {
namespace {

uint16_t ReadLe16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

uint64_t ReadLe64(const uint8_t* p) {
  uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = value << 8 | p[i];
  return value;
}

bool IsSeparator(char16_t c) { return c == u'\\' || c == u'/'; }

char16_t AsciiUpper(char16_t c) { return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - 32) : c; }

// Windows opens these as devices in any folder, whatever extension follows.
bool IsDeviceName(std::u16string_view component) {
  // Cut at the first dot, then trailing spaces: "nul .tar.gz" gives "nul".
  std::u16string_view base = component.substr(0, component.find(u'.'));
  while (!base.empty() && base.back() == u' ') base.remove_suffix(1);
  static constexpr std::array<std::u16string_view, 4> kPlain = {u"CON", u"PRN", u"AUX", u"NUL"};
  static constexpr std::array<std::u16string_view, 2> kNumbered = {u"COM", u"LPT"};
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
  // COM1 to COM9 match; "COM0" and the five-unit "COM10" do not.
  if (base.size() == 4 && base[3] >= u'1' && base[3] <= u'9') {
    for (std::u16string_view device : kNumbered) {
      if (sameUpper(base.substr(0, 3), device)) return true;
    }
  }
  return false;
}

}  // namespace

// left must be at least 1, since the kind byte is read unchecked.
int ReadPatchRecord(const uint8_t* p, uint32_t left, PatchRecord* record, uint32_t* headerBytes) {
  std::memset(record, 0, sizeof(*record));
  const uint8_t* const start = p;
  // p is captured by reference, so headerBytes counts what was consumed up to the fault. A full
  // in-place header with a 5-unit name is 1 + 2 + 10 + 8 + 8 = 29.
  auto done = [&](int fault) {
    *headerBytes = static_cast<uint32_t>(p - start);
    return fault;
  };

  record->kind = *p;
  p += 1;
  left -= 1;

  if (left < 2) return done(FAULT_CUT_NAME_LENGTH);
  record->nameLength = ReadLe16(p);
  p += 2;
  left -= 2;
  // Must precede the copy, which then stores at most kNameUnits - 1 units.
  if (record->nameLength >= kNameUnits) return done(FAULT_NAME_TOO_LONG);

  const uint32_t nameBytes = 2u * record->nameLength;
  if (left < nameBytes) return done(FAULT_CUT_NAME);
  for (uint32_t i = 0; i < record->nameLength; ++i) record->name[i] = ReadLe16(p + 2 * i);
  p += nameBytes;
  left -= nameBytes;

  if (left < 8) return done(FAULT_CUT_DATA_SIZE);
  record->dataSize = ReadLe64(p);
  p += 8;
  left -= 8;

  // For other kinds offset stays zero from the memset.
  if (record->kind == RECORD_IN_PLACE) {
    if (left < 8) return done(FAULT_CUT_OFFSET);
    record->offset = ReadLe64(p);
    p += 8;
    left -= 8;
  }

  if (record->dataSize > left) return done(FAULT_CUT_DATA);
  // Points into the caller's buffer, which must outlive the record.
  record->data = p;
  if (!IsSafeRecordName(RecordName(*record))) return done(FAULT_UNSAFE_NAME);
  return done(FAULT_NONE);
}

// Ends at the first zero unit, so it can be shorter than nameLength.
std::u16string_view RecordName(const PatchRecord& record) {
  return std::u16string_view(record.name);
}

bool IsSafeRecordName(std::u16string_view name) {
  if (!name.empty() && IsSeparator(name.front())) return false;
  if (name.find(u':') != std::u16string_view::npos) return false;
  size_t at = 0;
  while (at <= name.size()) {
    size_t end = at;
    while (end < name.size() && !IsSeparator(name[end])) ++end;
    // "data\NUL.txt" yields "data", then "NUL.txt", which is refused.
    const std::u16string_view component = name.substr(at, end - at);
    if (component == u".." || IsDeviceName(component)) return false;
    at = end + 1;
  }
  return true;
}

}  // namespace qpatch

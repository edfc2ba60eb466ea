/*
 * Words what the patch reader and the patch applier report: fault codes, result codes and record
 * fields become text for messages. FailureText ties the helpers together: it parses the record at
 * a failing position again, chooses the fault's or the result's wording, and puts DescribeRecord's
 * account of the record in front. The helpers hold no state, but several depend on the numeric
 * order of the FAULT_ and APPLY_ constants.
 */
#include "authoring/record_text.h"

#include <cstdio>

#include "format/utf16.h"

namespace qpatch::authoring {
namespace {

struct FaultEntry {
  int fault;
  const char* text;
};

constexpr FaultEntry kFaultTexts[] = {
    {FAULT_CUT_NAME_LENGTH, "the payload ends inside the name length"},
    {FAULT_NAME_TOO_LONG, "the name is longer than 511 units"},
    {FAULT_CUT_NAME, "the payload ends inside the name"},
    {FAULT_CUT_DATA_SIZE, "the payload ends inside the data size"},
    {FAULT_CUT_OFFSET, "the payload ends inside the offset"},
    {FAULT_CUT_DATA, "the data size runs past the end of the payload"},
    {FAULT_UNSAFE_NAME, "the name leaves the game folder or names a device"},
    {FAULT_TRAILING_BYTES, "the bytes left are too few to form a record (one takes at least 11)"},
};

// Indexed by the result value itself, so the order here has to be that of the constants from
// APPLY_OK to APPLY_CANCELLED. ResultName keeps values outside that range away from the array.
constexpr const char* kResultNames[] = {"APPLY_OK",          "APPLY_NOT_FOUND",    "APPLY_CORRUPT",
                                        "APPLY_OPEN_FAILED", "APPLY_WRITE_FAILED", "APPLY_CANCELLED"};

}  // namespace

const char* KindName(uint8_t kind) { return kind == RECORD_IN_PLACE ? "in-place" : "whole"; }

std::string DisplayName(const PatchRecord& record) {
  std::string out;
  (void)AppendUtf8(RecordName(record), out, true);
  // The bytes of a multi-byte UTF-8 character are all 0x80 or above, so replacing control bytes
  // one for one cannot break a character.
  for (char& c : out) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
  }
  return out;
}

// The result includes its quotes. Bytes from 0x80 up pass through as they are, so the output is
// valid UTF-8 only if s is.
std::string JsonString(std::string_view s) {
  std::string out = "\"";
  for (const char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof(escaped), "\\u%04x", static_cast<unsigned>(c));
      out += escaped;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

std::string DescribeRecord(uint32_t index, uint32_t blobOffset, const PatchRecord& record, int fault) {
  std::string out = "record " + std::to_string(index);
  // Trailing bytes are no record: what their fields would say is not shown.
  if (fault == FAULT_TRAILING_BYTES) return out + " at byte " + std::to_string(blobOffset);
  out += std::string(" (") + KindName(record.kind);
  // Relies on the FAULT_ values rising in the order in which a record's fields are read: a fault
  // above FAULT_CUT_NAME arose after the name was complete. A new fault has to fit that order, or
  // a half-read field is printed.
  const bool nameRead = fault == FAULT_NONE || fault > FAULT_CUT_NAME;
  if (nameRead) out += " " + JsonString(DisplayName(record));
  const bool offsetRead = fault == FAULT_NONE || fault > FAULT_CUT_OFFSET;
  if (record.kind == RECORD_IN_PLACE && offsetRead) out += ", offset " + std::to_string(record.offset);
  return out + ") at byte " + std::to_string(blobOffset);
}

const char* FaultText(int fault) {
  for (const FaultEntry& entry : kFaultTexts) {
    if (entry.fault == fault) return entry.text;
  }
  return "the record is malformed";
}

const char* ResultName(int result) {
  if (result < APPLY_OK || result > APPLY_CANCELLED) return "APPLY_?";
  return kResultNames[result];
}

const char* ResultText(int result, uint8_t kind) {
  const bool whole = kind != RECORD_IN_PLACE;
  switch (result) {
    case APPLY_OK: return "applied";
    case APPLY_CORRUPT:
      return whole ? "the file image cannot be read or decodes short"
                   : "the offset cannot be reached in the target file";
    case APPLY_OPEN_FAILED:
      return whole ? "the target file cannot be created"
                   : "the target file cannot be opened (it must exist)";
    case APPLY_WRITE_FAILED: return "a write to the target file failed (is the disk full?)";
    case APPLY_CANCELLED: return "cancelled";
    default: return "failed";
  }
}

// A fault in the record takes precedence over result. When at lies at or past the end of the blob
// nothing is parsed, so the text comes from result and an all-zero record.
std::string FailureText(const uint8_t* blob, uint32_t size, const RecordPosition& at, int result) {
  PatchRecord record{};
  int fault = FAULT_NONE;
  if (at.blobOffset < size) {
    RecordCursor cursor(blob + at.blobOffset, size - at.blobOffset);
    fault = cursor.Next(&record);
  }
  const char* what = fault != FAULT_NONE ? FaultText(fault) : ResultText(result, record.kind);
  return DescribeRecord(at.index, at.blobOffset, record, fault) + ": " + what + " (" +
         ResultName(result) + ")";
}

}  // namespace qpatch::authoring

#include "authoring/ship/record_text.h"

#include "patch/first_write_check.h"

#include <cstdio>

#include "authoring/system/problem.h"
#include "format/utf16.h"

namespace qpatch::authoring {
namespace {

// The problem each of the record reader's faults is (format/record.h).
struct FaultCode {
  int fault;
  ProblemCode code;
};
constexpr FaultCode kFaultCodes[] = {
    {FAULT_CUT_NAME_LENGTH, ProblemCode::kRecordCutNameLength},
    {FAULT_NAME_TOO_LONG, ProblemCode::kRecordNameOverLimit},
    {FAULT_CUT_NAME, ProblemCode::kRecordCutName},
    {FAULT_CUT_DATA_SIZE, ProblemCode::kRecordCutDataSize},
    {FAULT_CUT_OFFSET, ProblemCode::kRecordCutOffset},
    {FAULT_CUT_DATA, ProblemCode::kRecordCutData},
    {FAULT_UNSAFE_NAME, ProblemCode::kRecordUnsafeName},
    {FAULT_TRAILING_BYTES, ProblemCode::kRecordTrailingBytes},
};

// The problem each apply result is for a record read whole, by its kind.
struct ResultCode {
  int result;
  ProblemCode whole, inPlace;
};
constexpr ResultCode kResultCodes[] = {
    {APPLY_OK, ProblemCode::kRecordApplied, ProblemCode::kRecordApplied},
    {APPLY_CORRUPT, ProblemCode::kWholeImageUnread, ProblemCode::kInPlaceOffsetUnreached},
    {APPLY_OPEN_FAILED, ProblemCode::kWholeTargetNotCreated, ProblemCode::kInPlaceTargetNotOpened},
    {APPLY_WRITE_FAILED, ProblemCode::kRecordWriteFailed, ProblemCode::kRecordWriteFailed},
    {APPLY_CANCELLED, ProblemCode::kRecordCancelled, ProblemCode::kRecordCancelled},
};

ProblemCode FaultCodeOf(int fault) {
  for (const FaultCode& entry : kFaultCodes) {
    if (entry.fault == fault) return entry.code;
  }
  return ProblemCode::kRecordMalformed;
}

ProblemCode ResultCodeOf(int result, uint8_t kind) {
  for (const ResultCode& entry : kResultCodes) {
    if (entry.result == result) return kind == RECORD_IN_PLACE ? entry.inPlace : entry.whole;
  }
  return ProblemCode::kRecordFailed;
}

constexpr const char* kResultNames[] = {"APPLY_OK",          "APPLY_NOT_FOUND",    "APPLY_CORRUPT",
                                        "APPLY_OPEN_FAILED", "APPLY_WRITE_FAILED", "APPLY_CANCELLED"};

}  // namespace

const char* KindName(uint8_t kind) { return kind == RECORD_IN_PLACE ? "in-place" : "whole"; }

std::string DisplayName(const PatchRecord& record) {
  std::string out;
  (void)AppendUtf8(RecordName(record), out, true);
  for (char& c : out) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
  }
  return out;
}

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
  const bool nameRead = fault == FAULT_NONE || fault > FAULT_CUT_NAME;
  if (nameRead) out += " " + JsonString(DisplayName(record));
  const bool offsetRead = fault == FAULT_NONE || fault > FAULT_CUT_OFFSET;
  if (record.kind == RECORD_IN_PLACE && offsetRead) out += ", offset " + std::to_string(record.offset);
  return out + ") at byte " + std::to_string(blobOffset);
}

const char* ResultName(int result) {
  if (result == CHECK_NOT_BASE) return "CHECK_NOT_BASE";
  if (result < APPLY_OK || result > APPLY_CANCELLED) return "APPLY_?";
  return kResultNames[result];
}

std::string FailureText(const uint8_t* blob, uint32_t size, const RecordPosition& at, int result,
                        bool outOfMemory) {
  PatchRecord record{};
  int fault = FAULT_NONE;
  if (at.blobOffset < size) {
    RecordCursor cursor(blob + at.blobOffset, size - at.blobOffset);
    fault = cursor.Next(&record);
  }
  const ProblemCode why = fault != FAULT_NONE ? FaultCodeOf(fault)
                          : outOfMemory       ? ProblemCode::kRecordOutOfMemory
                                              : ResultCodeOf(result, record.kind);
  return ProblemText(Problem(why, Side::kNone, DescribeRecord(at.index, at.blobOffset, record, fault), {},
                             ResultName(result)));
}

}  // namespace qpatch::authoring

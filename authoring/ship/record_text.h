// How the command line shows records, result codes and faults, in text and
// in JSON. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "format/record.h"
#include "patch/apply_records.h"

namespace qpatch::authoring {

// "whole" or "in-place".
const char* KindName(uint8_t kind);

// The record name in UTF-8 for display (an unpaired surrogate shows as
// U+FFFD, a control character as "?").
std::string DisplayName(const PatchRecord& record);

// s as a JSON string literal, quotes included.
std::string JsonString(std::string_view s);

// e.g. `record 3 (in-place "Data/pack0.pak", offset 4096) at byte 120`; only
// the fields read before fault are named.
std::string DescribeRecord(uint32_t index, uint32_t blobOffset, const PatchRecord& record, int fault);

// APPLY_OK ... APPLY_CANCELLED, and CHECK_NOT_BASE, as their names.
const char* ResultName(int result);

// Why the record at `at` of blob[0, size) stopped an apply with result:
// `record 3 (...) at byte 120: <why> (APPLY_...)`. The record is read again
// to name it; a record that does not read gives its fault as the why. The
// words are the problem table's (authoring/system/problem.h).
// With outOfMemory (memory ran out during the apply, which the applier
// reports as APPLY_CORRUPT), a record that reads is said to have run out of
// memory rather than to be damaged.
std::string FailureText(const uint8_t* blob, uint32_t size, const RecordPosition& at, int result,
                        bool outOfMemory = false);

}  // namespace qpatch::authoring

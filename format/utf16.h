// Conversions between the UTF-16 of record names and Windows paths and the
// UTF-8 of POSIX paths and terminal output. Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>

namespace qpatch {

// Appends in as UTF-8 to out. An unpaired surrogate makes it return false
// (out then holds a partial result), or is written as U+FFFD when
// replaceInvalid is set, for text that is only shown.
[[nodiscard]] bool AppendUtf8(std::u16string_view in, std::string& out, bool replaceInvalid = false);

// Appends in as UTF-16 to out. False on a malformed, overlong or surrogate
// sequence (out then holds a partial result).
[[nodiscard]] bool AppendUtf16(std::string_view in, std::u16string& out);

}  // namespace qpatch

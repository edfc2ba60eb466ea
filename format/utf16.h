// Conversions between the UTF-16 of record names and Windows paths and the
// UTF-8 of POSIX paths and terminal output. Pure functions; any thread.
#pragma once

#include <filesystem>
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

// A path from UTF-8 (wide on Windows, where a malformed sequence ends the
// name with U+FFFD), and back. Windows lets a name hold an unpaired
// surrogate, which no UTF-8 spells: PathToUtf8 shows it as U+FFFD, for a
// message; GenericPathToUtf8 ('/' between the names) refuses it with false,
// for a name that must come back as it was. None of them throws, where
// path's own conversions would.
std::filesystem::path PathFromUtf8(std::string_view utf8);
std::string PathToUtf8(const std::filesystem::path& path);
[[nodiscard]] bool GenericPathToUtf8(const std::filesystem::path& path, std::string& out);

}  // namespace qpatch

// File names as Windows compares them: without regard to case, unit by
// unit. Windows keeps a table that upper-cases each UTF-16 unit on its own
// (no unit ever becomes two, and "ß" stays "ß"); this is the same kind of
// table, made from Unicode's simple upper-casing (scripts/make-upcase-table).
// Two names are one file exactly when their keys are equal. Pure functions
// over constant data; any thread.
#pragma once

#include <string>
#include <string_view>

namespace qpatch {

// The unit upper-cased: ASCII and every BMP letter with a one-unit upper
// case (é → É, я → Я, ω → Ω); the others, surrogates included, as they are.
char16_t UpcaseUnit(char16_t unit);

// The name with every unit upper-cased: the name's identity on Windows.
std::u16string NameKey(std::u16string_view name);

// The same for a UTF-8 name, given back in UTF-8; a name that is not valid
// UTF-8 is given back as it is.
std::string NameKey(std::string_view utf8);

}  // namespace qpatch

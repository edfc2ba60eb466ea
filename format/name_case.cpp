/*
 * Maps names to comparison keys, unit by unit, through a compiled-in table of ranges; a UTF-8 name
 * makes the trip through UTF-16 and back.
 */
#include "format/name_case.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

#include "format/utf16.h"

namespace qpatch {
namespace {

struct UpcaseRow {
  char16_t first, last;  // the units of the row: first, first + stride, ..., last
  int32_t delta;         // added to a unit of the row gives its upper case
  uint8_t stride;
};

// The rows must ascend without overlapping, because UpcaseUnit finds its place by binary search
// and then looks at a single row.
constexpr UpcaseRow kUpcase[] = {
#include "format/upcase_table.inc"
};

static_assert(std::is_sorted(std::begin(kUpcase), std::end(kUpcase),
                             [](const UpcaseRow& a, const UpcaseRow& b) { return a.last < b.first; }));

}  // namespace

char16_t UpcaseUnit(char16_t unit) {
  if (unit < 0x80) return unit >= u'a' && unit <= u'z' ? static_cast<char16_t>(unit - 32) : unit;
  const UpcaseRow* row = std::upper_bound(std::begin(kUpcase), std::end(kUpcase), unit,
                                          [](char16_t u, const UpcaseRow& r) { return u < r.first; });
  if (row == std::begin(kUpcase)) return unit;
  --row;
  // In a row from 0x101 to 0x12F with stride 2, 0x103 would match and 0x104 would come back
  // unchanged.
  if (unit > row->last || (unit - row->first) % row->stride != 0) return unit;
  return static_cast<char16_t>(unit + row->delta);
}

std::u16string NameKey(std::u16string_view name) {
  std::u16string key(name);
  for (char16_t& unit : key) unit = UpcaseUnit(unit);
  return key;
}

std::string NameKey(std::string_view utf8) {
  std::u16string wide;
  std::string key;
  // Either conversion can fail; the key then keeps its case.
  if (!AppendUtf16(utf8, wide) || !AppendUtf8(NameKey(wide), key)) return std::string(utf8);
  return key;
}

}  // namespace qpatch

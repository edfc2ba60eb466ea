// A publisher's description, made into what qpatch build stores in the
// configuration text (which format/config.h makes and parses). Pure; any
// thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "authoring/system/limits.h"

namespace qpatch::authoring {

// The most bytes of description, stored: the dialog shows about three lines
// and does not scroll, so a long text is a mistake (a file of release notes
// given for a summary); this bounds it well above any text that fits.
inline constexpr size_t kMaxDescriptionBytes = 4096;

// Dialog units that the line (UTF-8, without its line end) takes in the
// text field, by the width model of authoring/system/limits.h.
uint32_t DescriptionLineWidth(std::string_view line);

// What the dialog shows of a stored description (CR LF between lines).
struct DescriptionFit {
  size_t lines = 0;          // its lines, each shown as one: the field does not wrap
  size_t widestLine = 0;     // 1-based, the first of the widest
  uint32_t widestUnits = 0;  // that line's width
};
DescriptionFit FitDescription(std::string_view stored);

// The description as it is stored, before its final CR LF: a leading UTF-8
// byte-order mark dropped, line ends made CR LF, trailing line ends
// dropped. Refused (with the reason returned, out unspecified) when it is
// empty or not UTF-8; MakeConfigText refuses what the installer would read
// differently.
[[nodiscard]] std::string NormalizeDescription(std::string_view raw, std::string& out);

}  // namespace qpatch::authoring

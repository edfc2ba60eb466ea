// A publisher's description, made into what qpatch build stores in the
// configuration text (which format/config.h makes and parses). Pure; any
// thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qpatch::authoring {

// The most bytes of description, stored: the dialog shows about three lines
// and does not scroll, so a long text is a mistake (a file of release notes
// given for a summary); this bounds it well above any text that fits.
inline constexpr size_t kMaxDescriptionBytes = 4096;
inline constexpr size_t kDialogLines = 3;

// The dialog's text field (IDC_INFO in res/installer.rc) is 228 dialog
// units wide, and does not wrap (ES_AUTOHSCROLL): what a line holds past
// that width is hidden. Width model: the dialog's font, 8 point "MS Shell
// Dlg", is SimSun on a Chinese system, whose full-width glyphs (CJK, kana,
// Hangul, full-width forms and punctuation) advance one em and the rest
// half an em; its average character width is half an em, and a horizontal
// dialog unit is a quarter of that, so a full-width character takes 8
// dialog units and any other 4, at every DPI: 28 Chinese characters or 57
// Latin ones to a line. A tab moves to the next multiple of 32 units (the
// edit control's tab stops); control characters take none.
inline constexpr uint32_t kDialogTextWidthUnits = 228;

// Dialog units that the line (UTF-8, without its line end) takes in the
// text field, by the model above.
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

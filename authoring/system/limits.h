// Every size limit of the publisher's side, each with where it comes from,
// so that build, pack, the judge and the encoders hold to the same numbers.
// Constants only; any thread.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qpatch::authoring {

// A payload's size is a 32-bit count wherever it is read (the record
// cursor, the mapping): a larger file is refused before it is mapped.
inline constexpr uint64_t kMaxPayloadSize = 0xFFFFFFFF;

// The most an installer carries: Windows maps an image only below 2 GiB,
// and the resource section (the stub's own few kilobytes included) must fit
// in it. Build splits payloads at the first and stops at the second; the
// judge (authoring/ship/patch_check.h) refuses what passes either.
inline constexpr uint64_t kMaxInstallerPayloadBytes = 0x7FFF0000;  // one "QPATCH" resource
inline constexpr uint64_t kMaxInstallerPatchBytes = 0x7FFF0000;    // all of them together

inline constexpr uint64_t kMaxInPlaceRun = uint64_t{1} << 30;  // one in-place record's data

// The block sizes a build takes and the most one compressed block can take
// are the encoder's (IsBlockSize, CompressedBlockBound: lzma_encoder.h).

// The installer's dialog shows kDialogLines lines of description without
// scrolling.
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

}  // namespace qpatch::authoring

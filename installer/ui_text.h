// Texts and message boxes: every text the installer shows comes from its
// string table through LoadUiText, and every box goes through ShowUiMessage
// under the caption IDS_TITLE; only the damaged-image box falls back on
// copies in the code when the table gives nothing. Threading: all are
// called from the main and the worker thread alike; none keeps state of its
// own.
#pragma once

#include <windows.h>

#include <string>

namespace qpatch {

// The text of string id (IDS_TITLE ... IDS_SUCCESS) in the language the
// resource loader picks for the user interface, from the executable's own
// string table, cut to 511 characters. Empty when the id has no entry. The
// caller owns the string.
[[nodiscard]] std::wstring LoadUiText(UINT id);

// Shows text in a message box under the caption IDS_TITLE with the given
// owner (null: none) and style, and returns the button chosen, as
// MessageBoxW does (0 when the box could not be shown).
int ShowUiMessage(HWND owner, const std::wstring& text, UINT style);

// The text of IDS_TITLE or IDS_CORRUPT in language as built into the code
// (made from res/installer.rc at build time), for the box that says the
// installer is damaged: its string table may be damaged too. A language the
// script has no table for gets the first table's; another id gets an empty
// text.
[[nodiscard]] std::wstring BuiltInUiText(UINT id, LANGID language);

// ShowUiMessage for the damaged-image box: text and caption from the
// string table, each replaced by its built-in copy in the user interface's
// language (GetUserDefaultUILanguage) when the table gives it empty.
int ShowDamagedImageMessage(HWND owner, UINT textId, UINT style);

// The function ShowUiMessage calls; MessageBoxW's signature.
using MessageBoxFunction = int(WINAPI*)(HWND owner, LPCWSTR text, LPCWSTR caption, UINT style);

// Makes ShowUiMessage call box (null restores MessageBoxW) and returns the
// previous one. For tests only, which answer the boxes without a window;
// not synchronised with boxes being shown.
MessageBoxFunction SetMessageBoxFunction(MessageBoxFunction box);

}  // namespace qpatch

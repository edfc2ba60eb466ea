#include "installer/ui_text.h"

#include <cwchar>

#include "res/resource.h"

namespace qpatch {
namespace {

MessageBoxFunction gMessageBox = MessageBoxW;

}  // namespace

std::wstring LoadUiText(UINT id) {
  // Zeroed, so an id without an entry reads as empty. The count LoadStringW
  // returns is not used: the text is whatever precedes the first NUL.
  wchar_t buffer[512] = {};
  LoadStringW(nullptr, id, buffer, 512);
  return std::wstring(buffer, wcsnlen(buffer, 512));
}

int ShowUiMessage(HWND owner, const std::wstring& text, UINT style) {
  const std::wstring caption = LoadUiText(IDS_TITLE);
  return gMessageBox(owner, text.c_str(), caption.c_str(), style);
}

MessageBoxFunction SetMessageBoxFunction(MessageBoxFunction box) {
  const MessageBoxFunction previous = gMessageBox;
  gMessageBox = box != nullptr ? box : MessageBoxW;
  return previous;
}

}  // namespace qpatch

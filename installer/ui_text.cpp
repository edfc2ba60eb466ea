#include "installer/ui_text.h"

#include <cwchar>

#include "res/resource.h"

namespace qpatch {
namespace {

MessageBoxFunction gMessageBox = MessageBoxW;

struct BuiltInTexts {
  LANGID language;
  const wchar_t* title;    // IDS_TITLE
  const wchar_t* corrupt;  // IDS_CORRUPT
};

constexpr BuiltInTexts kBuiltIn[] = {
#include "builtin_texts.inc"
};

std::wstring TextOrBuiltIn(UINT id) {
  std::wstring text = LoadUiText(id);
  if (text.empty()) text = BuiltInUiText(id, GetUserDefaultUILanguage());
  return text;
}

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

std::wstring BuiltInUiText(UINT id, LANGID language) {
  const BuiltInTexts* texts = &kBuiltIn[0];
  for (const BuiltInTexts& candidate : kBuiltIn) {
    if (candidate.language == language) texts = &candidate;
  }
  if (id == IDS_TITLE) return texts->title;
  if (id == IDS_CORRUPT) return texts->corrupt;
  return {};
}

// A download that stopped early may have left the string table as zeros,
// which LoadStringW reads as empty texts.
int ShowDamagedImageMessage(HWND owner, UINT textId, UINT style) {
  const std::wstring text = TextOrBuiltIn(textId);
  const std::wstring caption = TextOrBuiltIn(IDS_TITLE);
  return gMessageBox(owner, text.c_str(), caption.c_str(), style);
}

MessageBoxFunction SetMessageBoxFunction(MessageBoxFunction box) {
  const MessageBoxFunction previous = gMessageBox;
  gMessageBox = box != nullptr ? box : MessageBoxW;
  return previous;
}

}  // namespace qpatch

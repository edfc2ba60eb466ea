#include "installer/startup_guards.h"

#include <cwchar>

#include "installer/startup_rules.h"
#include "installer/ui_text.h"

namespace qpatch {
namespace {

// The folder as the system spells it in full, in one case: ".." and "/"
// resolved by GetFullPathNameW, 8.3 names expanded by GetLongPathNameW
// (where the folder exists), then upper-cased without regard to the user's
// language, as the file system compares names. Empty when it cannot be told.
std::u16string FoldedFullPath(const std::wstring& folder) {
  DWORD n = GetFullPathNameW(folder.c_str(), 0, nullptr, nullptr);
  if (n == 0) return {};
  std::wstring full(n, L'\0');
  n = GetFullPathNameW(folder.c_str(), n, full.data(), nullptr);
  if (n == 0 || n >= full.size()) return {};
  full.resize(n);
  const DWORD longLength = GetLongPathNameW(full.c_str(), nullptr, 0);
  if (longLength != 0) {
    std::wstring longer(longLength, L'\0');
    const DWORD got = GetLongPathNameW(full.c_str(), longer.data(), longLength);
    if (got != 0 && got < longLength) full = longer.substr(0, got);
  }
  const int units = static_cast<int>(full.size());
  std::wstring folded(full.size(), L'\0');
  if (LCMapStringW(LOCALE_INVARIANT, LCMAP_UPPERCASE, full.c_str(), units, folded.data(), units) !=
      units) {
    return {};
  }
  return {reinterpret_cast<const char16_t*>(folded.data()), folded.size()};
}

std::wstring Wide(const std::u16string& units) {
  return {reinterpret_cast<const wchar_t*>(units.data()), units.size()};
}

// The folder as the file system knows it: the serial number of its volume
// and its file index, the same through every path that reaches it (another
// drive letter mapped onto a parent, subst, a junction, a UNC path), where
// the folded path text differs. Empty when the folder cannot be opened or
// the file system does not tell.
std::u16string FolderIdentity(const std::wstring& folder) {
  const HANDLE handle = CreateFileW(folder.c_str(), FILE_READ_ATTRIBUTES,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return {};
  BY_HANDLE_FILE_INFORMATION info{};
  const bool known = GetFileInformationByHandle(handle, &info) != 0;
  CloseHandle(handle);
  if (!known || (info.nFileIndexHigh == 0 && info.nFileIndexLow == 0)) return {};
  wchar_t text[64];
  const int n = swprintf(text, 64, L"volume %08lX file %08lX%08lX", info.dwVolumeSerialNumber,
                         info.nFileIndexHigh, info.nFileIndexLow);
  if (n <= 0) return {};
  return {reinterpret_cast<const char16_t*>(text), static_cast<size_t>(n)};
}

// The names for gameRoot's folder, by its identity, else by its folded full
// path; empty names when neither can be told.
GameGuardNames NamesFor(const std::wstring& gameRoot) {
  std::u16string folder = FolderIdentity(gameRoot);
  if (folder.empty()) folder = FoldedFullPath(gameRoot);
  if (folder.empty()) return {};
  return GameGuardNamesFor(folder);
}

// Brings the dialog that carries property to the front, or the box it has
// open over it: the copy that holds the game is waiting there for the user.
void BringDialogToFront(const std::wstring& property) {
  struct Search {
    const wchar_t* property;
    HWND found;
  } search{property.c_str(), nullptr};
  EnumWindows(
      [](HWND window, LPARAM parameter) -> BOOL {
        auto& s = *reinterpret_cast<Search*>(parameter);
        if (GetPropW(window, s.property) == nullptr) return TRUE;
        s.found = window;
        return FALSE;
      },
      reinterpret_cast<LPARAM>(&search));
  if (search.found == nullptr) return;  // still at its version gate, or already gone
  if (IsIconic(search.found)) ShowWindow(search.found, SW_RESTORE);
  SetForegroundWindow(GetLastActivePopup(search.found));
}

}  // namespace

bool CheckOwnImage(const std::wstring& modulePath) {
  pe::ChecksumState state{};
  if (modulePath.empty() || !pe::CheckImageFile(modulePath, &state)) return true;
  const UiBox box = ImageCheckBox(state);
  if (box.textId == 0) return true;
  ShowDamagedImageMessage(nullptr, box.textId, box.style);  // no window exists yet
  return false;
}

GameGuard::~GameGuard() {
  if (mutex_ != nullptr) CloseHandle(mutex_);
}

bool GameGuard::Take(const std::wstring& gameRoot) {
  const GameGuardNames names = NamesFor(gameRoot);
  if (names.mutex.empty()) return true;
  SetLastError(ERROR_SUCCESS);
  HANDLE mutex = CreateMutexW(nullptr, FALSE, Wide(names.mutex).c_str());
  const DWORD error = GetLastError();
  if (mutex != nullptr && error != ERROR_ALREADY_EXISTS) {
    mutex_ = mutex;
    return true;
  }
  if (mutex != nullptr) CloseHandle(mutex);
  // Made by a copy another user started: it exists, but its default DACL
  // keeps others from opening it.
  if (mutex != nullptr || error == ERROR_ACCESS_DENIED) {
    BringDialogToFront(Wide(names.windowProperty));
    return false;
  }
  return true;
}

void MarkGameDialog(HWND dialog, const std::wstring& gameRoot) {
  const GameGuardNames names = NamesFor(gameRoot);
  if (!names.windowProperty.empty()) {
    SetPropW(dialog, Wide(names.windowProperty).c_str(), reinterpret_cast<HANDLE>(1));
  }
}

void UnmarkGameDialog(HWND dialog, const std::wstring& gameRoot) {
  const GameGuardNames names = NamesFor(gameRoot);
  if (!names.windowProperty.empty()) RemovePropW(dialog, Wide(names.windowProperty).c_str());
}

}  // namespace qpatch

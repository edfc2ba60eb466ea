#include "installer/startup.h"

#include <string>

#include "installer/install_state.h"
#include "installer/installer_dialog.h"
#include "installer/startup_guards.h"
#include "installer/startup_rules.h"
#include "installer/ui_text.h"
#include "installer/version_gate.h"
#include "res/resource.h"

namespace qpatch {
namespace {

constexpr DWORD kModulePathUnits = 32768;

// Waits for the worker thread to end while still dispatching messages, so a
// message the worker sends on its way out can never deadlock the two.
void WaitForWorker() {
  if (gInstall.worker == nullptr) return;
  while (MsgWaitForMultipleObjects(1, &gInstall.worker, FALSE, INFINITE, QS_ALLINPUT) ==
         WAIT_OBJECT_0 + 1) {
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
  }
  CloseHandle(gInstall.worker);
  gInstall.worker = nullptr;
}

// GetProcAddress's result as the function type it really has; the detour
// through void (*)() keeps -Wcast-function-type quiet.
template <typename Function>
Function ProcAddress(HMODULE module, const char* name) {
  return reinterpret_cast<Function>(reinterpret_cast<void (*)()>(GetProcAddress(module, name)));
}

// The installer runs from a folder the user can write to, beside folders
// where mod loaders drop proxy DLLs, so every DLL comes from the system
// folder: the image imports only KnownDLLs, which the loader always takes
// from there; later loads, ours and those the system DLLs make themselves,
// search the system folder alone where Windows has SetDefaultDllDirectories
// (Windows 8, or 7 with KB2533623); and the common controls, no KnownDLL, are
// loaded here by hand. Without them the dialog cannot be created, so a
// failure shows there.
void InitCommonControlsFromSystem() {
  const HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
  const auto setDefaultDirectories =
      ProcAddress<BOOL(WINAPI*)(DWORD)>(kernel, "SetDefaultDllDirectories");
  if (setDefaultDirectories != nullptr) setDefaultDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);

  HMODULE controls = LoadLibraryExW(L"comctl32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (controls == nullptr) {
    // Before KB2533623 the search flag is refused: name the file in full.
    wchar_t system[MAX_PATH];
    const UINT n = GetSystemDirectoryW(system, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) return;
    const std::wstring path = std::wstring(system, n) + L"\\comctl32.dll";
    controls = LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  }
  if (controls == nullptr) return;
  const auto initCommonControls = ProcAddress<void(WINAPI*)()>(controls, "InitCommonControls");
  if (initCommonControls != nullptr) initCommonControls();
}

// The installer's own path; empty when it does not fit the buffer (no
// trustworthy folder).
std::wstring OwnModulePath() {
  std::wstring path(kModulePathUnits, L'\0');
  DWORD n = GetModuleFileNameW(nullptr, path.data(), kModulePathUnits);
  if (n >= kModulePathUnits) n = 0;  // cut short
  path.resize(n);
  return path;
}

void SetGameRoot(const std::wstring& modulePath) {
  const std::u16string root =
      GameRootFor({reinterpret_cast<const char16_t*>(modulePath.data()), modulePath.size()});
  gGameRoot.assign(reinterpret_cast<const wchar_t*>(root.data()), root.size());
}

}  // namespace

int RunInstaller(HINSTANCE instance) {
  InitCommonControlsFromSystem();
  const std::wstring modulePath = OwnModulePath();
  // Nothing under the game root is read before the image is known whole.
  if (!CheckOwnImage(modulePath)) return kExitStartupRefused;
  SetGameRoot(modulePath);
  GameGuard guard;  // held until the process ends
  if (!guard.Take(gGameRoot)) return kExitStartupRefused;
  if (!RunVersionGate(gGameRoot)) return kExitStartupRefused;
  gInstall.appIcon = LoadIconW(instance, MAKEINTRESOURCEW(IDI_APP));
  DialogBoxParamW(instance, MAKEINTRESOURCEW(IDD_INSTALLER), nullptr, InstallerDialogProc, 0);
  WaitForWorker();
  const UiBox box = BoxAtExit(gInstall.succeeded);
  if (box.textId != 0) ShowUiMessage(nullptr, LoadUiText(box.textId), box.style);
  return kExitDialogRan;
}

}  // namespace qpatch

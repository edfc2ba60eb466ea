// The installer's entry point: start-up checks, the dialog, and the success
// message. Main thread only.
#include <windows.h>
#include <commctrl.h>

#include "installer/install_state.h"
#include "installer/installer_dialog.h"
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

}  // namespace

// Sets the game root from the installer's own path, checks that the game
// executable is there, and runs the version gate. False when the user has
// been told why the installer cannot go on, or has declined.
bool RunPreflight() {
  std::wstring path(kModulePathUnits, L'\0');
  DWORD n = GetModuleFileNameW(nullptr, path.data(), kModulePathUnits);
  if (n >= kModulePathUnits) n = 0;  // cut short: no trustworthy folder
  DWORD i = n;
  while (i > 0 && path[i - 1] != L'\\' && path[i - 1] != L'/') --i;
  gGameRoot.assign(path, 0, i);
  gGameRoot += L"..\\";

  const std::wstring gameExe = gGameRoot + L"Bin\\Tolmir2.exe";
  if (GetFileAttributesW(gameExe.c_str()) == INVALID_FILE_ATTRIBUTES) {
    ShowUiMessage(nullptr, LoadUiText(IDS_WRONG_LOCATION), MB_ICONERROR);
    return false;
  }
  return RunVersionGate(gGameRoot);
}

}  // namespace qpatch

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int) {
  using namespace qpatch;
  InitCommonControls();
  if (!RunPreflight()) return 2;
  gInstall.appIcon = LoadIconW(instance, MAKEINTRESOURCEW(IDI_APP));
  DialogBoxParamW(instance, MAKEINTRESOURCEW(IDD_INSTALLER), nullptr, InstallerDialogProc, 0);
  WaitForWorker();
  if (gInstall.succeeded && !gInstall.cancelRequested) {
    ShowUiMessage(nullptr, LoadUiText(IDS_SUCCESS), MB_OK);
  }
  return 0;
}

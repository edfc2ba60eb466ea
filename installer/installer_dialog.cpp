#include "installer/installer_dialog.h"

#include "installer/install_state.h"
#include "installer/install_worker_win32.h"
#include "installer/startup_guards.h"
#include "installer/version_gate.h"
#include "installer/ui_text.h"
#include "res/resource.h"

namespace qpatch {
namespace {

INT_PTR OnInitDialog(HWND dialog) {
  // Stored once, here: the worker can start only after this, and reads it.
  gInstall.dialog = dialog;
  MarkGameDialog(dialog, gGameRoot);  // for a second copy to bring forward
  SendMessageW(dialog, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(gInstall.appIcon));
  SendMessageW(dialog, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(gInstall.appIcon));
  SetDlgItemTextW(dialog, IDC_INFO, gPatchConfig.description.c_str());
  return FALSE;  // no focus set here, and none asked of the dialog manager
}

INT_PTR OnInstall(HWND dialog) {
  EnableWindow(GetDlgItem(dialog, IDC_INSTALL), FALSE);
  gInstall.installing = true;
  gInstall.worker = CreateThread(nullptr, 0, InstallWorker, nullptr, 0, nullptr);
  // Without a worker no WM_INSTALL_DONE will come: let Close end the dialog.
  if (gInstall.worker == nullptr) gInstall.installing = false;
  return FALSE;
}

// The install can end while the confirmation box is open: the box's modal
// loop delivers the worker's WM_INSTALL_DONE. The dialog then stays until
// the question is answered, and ends afterwards whatever the answer: there
// is nothing left to cancel, so a late Yes requests no cancel, and start-up
// reports the finished install as after any other (a completed, recorded
// install shows IDS_SUCCESS; a failure has had its error box).
INT_PTR OnClose(HWND dialog, WPARAM wParam) {
  if (!gInstall.installing) {
    EndDialog(dialog, static_cast<INT_PTR>(wParam));
    return TRUE;
  }
  gInstall.askingToAbort = true;
  const int answer = ShowUiMessage(dialog, LoadUiText(IDS_CONFIRM_ABORT), MB_YESNO | MB_ICONERROR);
  gInstall.askingToAbort = false;
  if (gInstall.doneWhileAsking) {
    EndDialog(dialog, 0);  // the result WM_INSTALL_DONE would have given
    return TRUE;
  }
  if (answer == IDYES) {
    gInstall.cancelRequested = true;
    SetDlgItemTextW(dialog, IDC_INFO, LoadUiText(IDS_CANCELLING).c_str());
    EnableWindow(GetDlgItem(dialog, IDCANCEL), FALSE);
  }
  return FALSE;
}

INT_PTR OnInstallDone(HWND dialog, WPARAM wParam) {
  if (gInstall.askingToAbort) {
    gInstall.doneWhileAsking = true;  // OnClose ends the dialog after the answer
    return TRUE;
  }
  EndDialog(dialog, static_cast<INT_PTR>(wParam));
  return TRUE;
}

}  // namespace

INT_PTR CALLBACK InstallerDialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM) {
  switch (message) {
    case WM_INITDIALOG: return OnInitDialog(dialog);
    case WM_COMMAND:
      switch (LOWORD(wParam)) {
        case IDC_INSTALL: return OnInstall(dialog);
        case IDCANCEL: return OnClose(dialog, wParam);
        default: return FALSE;
      }
    case WM_INSTALL_DONE: return OnInstallDone(dialog, wParam);
    case WM_DESTROY:
      UnmarkGameDialog(dialog, gGameRoot);
      return FALSE;
    default: return FALSE;
  }
}

}  // namespace qpatch

#include "installer/installer_dialog.h"

#include "installer/install_state.h"
#include "installer/install_worker.h"
#include "installer/version_gate.h"
#include "installer/ui_text.h"
#include "res/resource.h"

namespace qpatch {
namespace {

INT_PTR OnInitDialog(HWND dialog) {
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

INT_PTR OnClose(HWND dialog, WPARAM wParam) {
  if (!gInstall.installing) {
    EndDialog(dialog, static_cast<INT_PTR>(wParam));
    return TRUE;
  }
  if (ShowUiMessage(dialog, LoadUiText(IDS_CONFIRM_ABORT), MB_YESNO | MB_ICONERROR) == IDYES) {
    gInstall.cancelRequested = true;
    SetDlgItemTextW(dialog, IDC_INFO, LoadUiText(IDS_CANCELLING).c_str());
    EnableWindow(GetDlgItem(dialog, IDCANCEL), FALSE);
  }
  return FALSE;
}

}  // namespace

INT_PTR CALLBACK InstallerDialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM) {
  gInstall.dialog = dialog;
  switch (message) {
    case WM_INITDIALOG: return OnInitDialog(dialog);
    case WM_COMMAND:
      switch (LOWORD(wParam)) {
        case IDC_INSTALL: return OnInstall(dialog);
        case IDCANCEL: return OnClose(dialog, wParam);
        default: return FALSE;
      }
    case WM_INSTALL_DONE:
      EndDialog(dialog, static_cast<INT_PTR>(wParam));
      return TRUE;
    default: return FALSE;
  }
}

}  // namespace qpatch

// The installer's modal dialog: shows the description, starts the worker
// once, asks before a running install is abandoned, and ends when the
// worker reports WM_INSTALL_DONE. Main thread only.
#pragma once

#include <windows.h>

namespace qpatch {

// The dialog procedure for IDD_INSTALLER, run with DialogBoxParamW. The
// dialog's result is the wParam of the message that ended it: IDCANCEL for
// Close, 0 for WM_INSTALL_DONE.
INT_PTR CALLBACK InstallerDialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam);

}  // namespace qpatch

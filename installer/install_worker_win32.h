// The install worker on Windows: the thread procedure that runs
// RunInstallWorker over the executable's "QPATCH" resources, the dialog's
// progress bar and message boxes, the native files, the game volume's free
// space and Bin\game.ini.
// Runs once per process, on its own thread; see install_state.h for what it
// shares with the dialog thread.
#pragma once

#include <windows.h>

namespace qpatch {

// The thread procedure; takes no parameter and returns 0. Its last act is
// sending WM_INSTALL_DONE to gInstall.dialog, on every path.
DWORD WINAPI InstallWorker(LPVOID);

}  // namespace qpatch

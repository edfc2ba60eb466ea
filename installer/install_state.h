// The installer's process-wide state: the game root and InstallState.
//
// Access rules. The game root is written once by start-up before the dialog
// opens and only read afterwards. In InstallState:
//  - dialog: written once, by the dialog procedure at WM_INITDIALOG, before
//    the Install button can start the worker; never written again, so the
//    worker, which addresses the progress bar, owns its error boxes and sends
//    WM_INSTALL_DONE by it, reads a value fixed before its thread was created.
//  - appIcon: written by start-up before the dialog opens.
//  - installing: set by the dialog thread before the worker exists, cleared
//    by the worker once it has applied everything it will apply.
//  - cancelRequested: set by the dialog thread at any time; read by the
//    worker and the record applier between writes.
//  - succeeded: written by the worker before it sends WM_INSTALL_DONE; read
//    by start-up after the worker thread has ended.
//  - progress: the worker's alone.
//  - askingToAbort, doneWhileAsking: the dialog thread's alone; they let the
//    dialog outlive a WM_INSTALL_DONE that arrives while its confirmation box
//    is open (installer_dialog.cpp).
//  - worker: the worker thread, created by the dialog thread; start-up waits
//    for it before it reads succeeded, so the process never ends while the
//    version is being recorded.
// The worker touches the dialog only through sent messages: synchronously
// (SendDlgItemMessageW, SendMessageW), and the progress steps as
// notifications (SendNotifyMessageW), which the dialog thread takes from the
// same queue in the order they were sent. That is safe because the dialog
// thread never waits for the worker while the dialog exists: it pumps
// messages, including inside the modal loop of its confirmation box.
#pragma once

#include <windows.h>

#include <atomic>
#include <string>

#include "patch/apply_records.h"

namespace qpatch {

struct InstallState {
  HWND dialog = nullptr;
  HICON appIcon = nullptr;
  std::atomic<bool> installing{false};
  std::atomic<bool> cancelRequested{false};
  std::atomic<bool> succeeded{false};
  ApplyProgress progress{};  // bytesDone, bytesPerStep, stepsShown
  bool askingToAbort = false;    // the confirmation box is open
  bool doneWhileAsking = false;  // WM_INSTALL_DONE came while it was
  HANDLE worker = nullptr;
};

extern InstallState gInstall;

// The installer's folder up to its last separator, then "..\": never
// normalised, so it always ends in a backslash. Paths are joined to it by
// plain concatenation.
extern std::wstring gGameRoot;

}  // namespace qpatch

// The install worker: the thread that applies the payload resources in id
// order, reports a failure, records the new version, and ends the dialog.
// Runs once per process, on its own thread; see install_state.h for what it
// shares with the dialog thread.
#pragma once

#include <windows.h>

#include <cstdint>

namespace qpatch {

// Sum of the sizes of "QPATCH" 1601, 1602, ... up to the first missing id,
// from the resource directory alone (nothing is loaded). 0 without 1601.
uint64_t TotalPayloadSize();

// Applies payload resource id straight from the locked resource.
// APPLY_NOT_FOUND when there is no such resource; APPLY_CORRUPT when it
// cannot be loaded or locked; APPLY_CANCELLED when a cancel is already
// requested; otherwise what ApplyRecords returns.
[[nodiscard]] int ApplyPayloadResource(uint16_t id);

// The thread procedure; takes no parameter and returns 0. Its last act is
// sending WM_INSTALL_DONE to the dialog, on every path.
DWORD WINAPI InstallWorker(LPVOID);

}  // namespace qpatch

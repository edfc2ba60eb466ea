#include "installer/install_worker.h"

#include <commctrl.h>

#include "installer/install_state.h"
#include "installer/version_gate.h"
#include "installer/ui_text.h"
#include "patch/apply_records.h"
#include "patch/target_files.h"
#include "res/resource.h"

namespace qpatch {
namespace {

constexpr wchar_t kPayloadType[] = L"QPATCH";

HRSRC FindPayload(uint16_t id) {
  return FindResourceW(nullptr, MAKEINTRESOURCEW(id), kPayloadType);
}

void StepProgressBar(void*) {
  SendDlgItemMessageW(gInstall.dialog, IDC_PROGRESS, PBM_STEPIT, 0, 0);
}

// The message for the result that ended the install, and whether the box is
// owned by the dialog; 0 when nothing is shown.
struct Report {
  UINT textId;
  bool ownedByDialog;
};

Report ReportFor(int result, uint32_t applied) {
  switch (result) {
    case APPLY_NOT_FOUND: return applied == 0 ? Report{IDS_NO_CONTENT, false} : Report{0, false};
    case APPLY_WRITE_FAILED: return {IDS_WRITE_FAILED, true};
    case APPLY_CORRUPT: return {IDS_CORRUPT, true};
    case APPLY_OPEN_FAILED: return {IDS_FOLDER_NOT_WRITABLE, true};
    default: return {0, false};  // APPLY_CANCELLED: the user asked for it
  }
}

}  // namespace

uint64_t TotalPayloadSize() {
  uint64_t total = 0;
  for (uint32_t id = RES_PAYLOAD_FIRST; id <= 0xFFFF; ++id) {
    HRSRC resource = FindPayload(static_cast<uint16_t>(id));
    if (resource == nullptr) break;
    total += SizeofResource(nullptr, resource);
  }
  return total;
}

int ApplyPayloadResource(uint16_t id) {
  HRSRC resource = FindPayload(id);
  if (resource == nullptr) return APPLY_NOT_FOUND;
  const DWORD size = SizeofResource(nullptr, resource);
  HGLOBAL loaded = LoadResource(nullptr, resource);
  if (loaded == nullptr) return APPLY_CORRUPT;
  const void* blob = LockResource(loaded);
  if (blob == nullptr) {
    FreeResource(loaded);
    return APPLY_CORRUPT;
  }
  if (gInstall.cancelRequested) {
    FreeResource(loaded);
    return APPLY_CANCELLED;
  }
  const ApplyContext context = {
      .gameRoot = {reinterpret_cast<const char16_t*>(gGameRoot.data()), gGameRoot.size()},
      .files = &kNativeFileOps,
      .filesContext = nullptr,
      .step = StepProgressBar,
      .stepContext = nullptr,
      .cancelRequested = &gInstall.cancelRequested,
      .progress = &gInstall.progress,
      .position = nullptr,
  };
  const int result = ApplyRecords(context, blob, size);
  FreeResource(loaded);
  return result;
}

DWORD WINAPI InstallWorker(LPVOID) {
  const uint64_t total = TotalPayloadSize();
  // Below 100 bytes this is 0; the applier then steps by the byte.
  gInstall.progress.bytesPerStep = static_cast<int32_t>(total / 100);
  SendDlgItemMessageW(gInstall.dialog, IDC_PROGRESS, PBM_SETRANGE, 0, MAKELPARAM(0, 100));
  SendDlgItemMessageW(gInstall.dialog, IDC_PROGRESS, PBM_SETSTEP, 1, 0);

  uint32_t applied = 0;
  int result = APPLY_OK;
  for (uint32_t id = RES_PAYLOAD_FIRST; id <= 0xFFFF; ++id) {
    result = ApplyPayloadResource(static_cast<uint16_t>(id));
    if (result != APPLY_OK) break;
    ++applied;
  }

  const Report report = ReportFor(result, applied);
  if (report.textId != 0) {
    ShowUiMessage(report.ownedByDialog ? gInstall.dialog : nullptr, LoadUiText(report.textId),
                  MB_OK | MB_ICONERROR);
  }
  // No payload at all counts as a failed install: nothing was brought up to
  // the target version, so it is not recorded.
  const bool complete = result == APPLY_NOT_FOUND && applied > 0;
  gInstall.succeeded = complete;
  gInstall.installing = false;
  if (complete) gInstall.succeeded = WriteInstalledVersion(gGameRoot, gPatchConfig.target);

  SendMessageW(gInstall.dialog, WM_INSTALL_DONE, 0, 0);
  return 0;
}

}  // namespace qpatch

// The install worker's logic: measure the payloads, set up the progress bar,
// check that the volume has room and the files can be written, apply
// payloads 1601, 1602, ... in id order, tell the user about a failure,
// record the new version after a complete install, and report the end.
// Free of Windows calls: the payloads, the user interface, the files, the
// volume and the version record come in through the seams below, so the
// same code runs in the installer (install_worker_win32.h) and in native
// tests.
// Threading: RunInstallWorker runs on one thread; of what it shares, other
// threads may write only *cancelRequested. The seams are called on that
// thread; the applier's decoders (decodeThreads) touch none of them.
#pragma once

#include <atomic>
#include <cstdint>
#include <string_view>

#include "format/gate.h"
#include "patch/apply_records.h"
#include "patch/first_write_check.h"
#include "patch/target_files.h"

namespace qpatch {

// A message box the installer shows under the caption IDS_TITLE. textId 0:
// no box.
struct UiBox {
  uint32_t textId;
  bool ownedByDialog;  // false: no owner window
  uint32_t style;      // the platform's MB_* bits
  PackedVersion version = 0;  // IDS_NEED_BASE_VERSION: the version its text names
};

// Box styles as the platform spells them (MB_OK is 0, MB_ICONERROR 0x10);
// the Windows adapter checks that the values agree.
inline constexpr uint32_t kBoxOk = BOX_OK;
inline constexpr uint32_t kBoxError = BOX_OK | BOX_ICON_ERROR;

// What the worker shows and tells: the dialog's progress bar, its boxes and
// the end of the install. Every table fills all five slots.
struct InstallUi {
  void (*SetProgressRange)(uint16_t low, uint16_t high, void* context);
  void (*SetProgressStep)(int32_t step, void* context);
  void (*StepProgress)(void* context);
  void (*ShowBox)(const UiBox& box, void* context);  // returns once it is answered
  // The worker's last act: the install has ended, in whatever way.
  void (*Done)(void* context);
};

// Everything the worker works with. Not owned: every pointer and the root's
// characters must stay valid until RunInstallWorker returns.
struct WorkerContext {
  const PayloadSource* payloads;
  void* payloadsContext;
  const InstallUi* ui;
  void* uiContext;
  const FileOps* files;
  void* filesContext;
  const VolumeOps* volume;  // the free space and the files' sizes under gameRoot
  void* volumeContext;
  // Records the patch's target version as the installed one; true when it
  // was written. Called only after a complete install.
  bool (*RecordVersion)(void* context);
  void* versionContext;
  std::u16string_view gameRoot;  // ends in a separator
  PackedVersion base = 0;        // the configuration's base version, for IDS_NEED_BASE_VERSION
  std::atomic<bool>* installing;              // cleared before the version is recorded
  const std::atomic<bool>* cancelRequested;   // set by another thread at any time
  std::atomic<bool>* succeeded;               // final before Done is called
  ApplyProgress* progress;
  // Threads that decode whole files ahead of the writes (the installer:
  // InstallerDecodeThreads()); 0 or 1 decodes on the worker's thread.
  uint32_t decodeThreads = 0;
};

// Sum of the sizes of payloads 1601, 1602, ... up to the first missing id,
// from Find alone. 0 without 1601.
[[nodiscard]] uint64_t TotalPayloadSize(const PayloadSource& payloads, void* context);

// Applies payload id in place. APPLY_NOT_FOUND or APPLY_CORRUPT from Lock;
// APPLY_CANCELLED when a cancel is already requested once it is locked;
// otherwise what ApplyRecords returns. The payload is unlocked before
// returning.
[[nodiscard]] int ApplyPayload(const WorkerContext& context, uint16_t id);

// CheckFirstWrite (patch/first_write_check.h) over the context's payloads,
// volume, files and game root.
[[nodiscard]] int CheckBeforeFirstWrite(const WorkerContext& context);

// The box for the result that ended the install after applied payloads:
// none for a complete install (APPLY_NOT_FOUND after at least one) and for a
// cancel; IDS_NO_CONTENT without an owner when there was no payload at all;
// for CHECK_NOT_BASE, IDS_NEED_BASE_VERSION naming base, as start-up's gate
// shows it (no owner, kNeedBaseBoxStyle); the failure's text, owned by the
// dialog, otherwise. kBoxError but for the need-base box.
[[nodiscard]] UiBox ReportFor(int result, uint32_t applied, PackedVersion base);

// The whole install, from measuring to Done, which is called exactly once on
// every path. A game that is not the patch's base, a volume without room
// for the payloads, and a file that cannot be written end it before the
// first file is touched (CheckBeforeFirstWrite, shown by ReportFor).
// *succeeded ends true only when every payload was applied and
// RecordVersion succeeded; a cancel, a failure or no payload at all leave
// it false and the version unrecorded. A complete install whose version
// cannot be recorded shows IDS_FOLDER_NOT_WRITABLE, owned by the dialog:
// the files are patched, but the game still reads as its old version.
void RunInstallWorker(const WorkerContext& context);

}  // namespace qpatch

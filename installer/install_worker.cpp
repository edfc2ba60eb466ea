/*
 * Runs an install as one chain of result codes: the check must give APPLY_OK before the payload
 * loop starts, and the loop goes on only while each payload gives APPLY_OK. Running past the last
 * payload therefore ends a complete install with APPLY_NOT_FOUND, and the count of applied
 * payloads tells that ending from an install without content. Progress, cancel and success travel
 * through pointers in WorkerContext.
 */
#include "installer/install_worker.h"

#include "format/patch_folder.h"
#include "res/resource.h"

namespace qpatch {
namespace {

// The applier's step callback, bound to the worker's progress bar.
struct BarStepper {
  const InstallUi* ui;
  void* context;
};

// The applier hands back a single pointer, so BarStepper carries both the table and the context
// its StepProgress needs.
void StepBar(void* context) {
  const BarStepper& bar = *static_cast<const BarStepper*>(context);
  bar.ui->StepProgress(bar.context);
}

}  // namespace

uint64_t TotalPayloadSize(const PayloadSource& payloads, void* context) {
  uint64_t total = 0;
  // The counter is 32 bits wide so that it can pass 0xFFFF and end the loop; a uint16_t would wrap
  // to 0 instead.
  for (uint32_t id = kFirstPayloadId; id <= 0xFFFF; ++id) {
    uint32_t size = 0;
    if (!payloads.Find(static_cast<uint16_t>(id), &size, context)) break;
    total += size;
  }
  return total;
}

int ApplyPayload(const WorkerContext& context, uint16_t id) {
  PayloadBytes bytes{};
  const int locked = context.payloads->Lock(id, &bytes, context.payloadsContext);
  if (locked != APPLY_OK) return locked;
  // The payload is already locked here, so this early return has to unlock it too.
  if (context.cancelRequested != nullptr && *context.cancelRequested) {
    context.payloads->Unlock(bytes, context.payloadsContext);
    return APPLY_CANCELLED;
  }
  // Passed by address as stepContext, so it must outlive the ApplyRecords call.
  BarStepper bar{context.ui, context.uiContext};
  const ApplyContext apply = {
      .gameRoot = context.gameRoot,
      .files = context.files,
      .filesContext = context.filesContext,
      .step = StepBar,
      .stepContext = &bar,
      .cancelRequested = context.cancelRequested,
      .progress = context.progress,
      .position = nullptr,
      .decodeThreads = context.decodeThreads,
  };
  // Held until after Unlock, so that a failed apply releases the payload as well.
  const int result = ApplyRecords(apply, bytes.data, bytes.size);
  context.payloads->Unlock(bytes, context.payloadsContext);
  return result;
}

int CheckBeforeFirstWrite(const WorkerContext& context) {
  return CheckFirstWrite({
      .payloads = context.payloads,
      .payloadsContext = context.payloadsContext,
      .volume = context.volume,
      .volumeContext = context.volumeContext,
      .files = context.files,
      .filesContext = context.filesContext,
      .gameRoot = context.gameRoot,
  });
}

UiBox ReportFor(int result, uint32_t applied, PackedVersion base) {
  switch (result) {
    case CHECK_NOT_BASE:
      return {IDS_NEED_BASE_VERSION, false, kNeedBaseBoxStyle, base};
    case APPLY_NOT_FOUND: return {applied == 0 ? IDS_NO_CONTENT : 0u, false, kBoxError};
    case APPLY_WRITE_FAILED: return {IDS_WRITE_FAILED, true, kBoxError};
    case APPLY_CORRUPT: return {IDS_CORRUPT, true, kBoxError};
    case APPLY_OPEN_FAILED: return {IDS_FOLDER_NOT_WRITABLE, true, kBoxError};
    default: return {0, false, kBoxError};  // APPLY_CANCELLED: the user asked for it
  }
}

void RunInstallWorker(const WorkerContext& context) {
  const uint64_t total = TotalPayloadSize(*context.payloads, context.payloadsContext);
  // Must be set before the loop, which hands this same progress object to the applier.
  context.progress->bytesPerStep = BytesPerStep(total);
  context.ui->SetProgressRange(0, static_cast<uint16_t>(kMaxProgressSteps), context.uiContext);
  context.ui->SetProgressStep(1, context.uiContext);

  uint32_t applied = 0;
  int result = CheckBeforeFirstWrite(context);
  // With payloads 1601 and 1602, the Lock of 1603 ends the loop with applied at 2. A failed check
  // skips the loop and leaves applied at 0.
  for (uint32_t id = kFirstPayloadId; result == APPLY_OK && id <= 0xFFFF; ++id) {
    result = ApplyPayload(context, static_cast<uint16_t>(id));
    if (result == APPLY_OK) ++applied;
  }

  const UiBox report = ReportFor(result, applied, context.base);
  if (report.textId != 0) context.ui->ShowBox(report, context.uiContext);
  // No payload at all counts as a failed install: nothing was brought up to
  // the target version, so it is not recorded.
  const bool complete = result == APPLY_NOT_FOUND && applied > 0;
  *context.succeeded = complete;
  *context.installing = false;
  if (complete) {
    *context.succeeded = context.RecordVersion(context.versionContext);
    if (!*context.succeeded) {
      context.ui->ShowBox({IDS_FOLDER_NOT_WRITABLE, true, kBoxError}, context.uiContext);
    }
  }

  // Comes after the last store to *succeeded and after any box has been answered.
  context.ui->Done(context.uiContext);
}

}  // namespace qpatch

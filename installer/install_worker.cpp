#include "installer/install_worker.h"

#include <string>
#include <vector>

#include "format/patch_folder.h"
#include "patch/install_space.h"
#include "res/resource.h"

namespace qpatch {
namespace {

// The applier's step callback, bound to the worker's progress bar.
struct BarStepper {
  const InstallUi* ui;
  void* context;
};

void StepBar(void* context) {
  const BarStepper& bar = *static_cast<const BarStepper*>(context);
  bar.ui->StepProgress(bar.context);
}

}  // namespace

uint64_t TotalPayloadSize(const PayloadSource& payloads, void* context) {
  uint64_t total = 0;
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
  if (context.cancelRequested != nullptr && *context.cancelRequested) {
    context.payloads->Unlock(bytes, context.payloadsContext);
    return APPLY_CANCELLED;
  }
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
  const int result = ApplyRecords(apply, bytes.data, bytes.size);
  context.payloads->Unlock(bytes, context.payloadsContext);
  return result;
}

namespace {

// Today's size of a file under the game root, for InstallSpace, which asks
// once per file: the files that exist are kept for the check that they can
// be written.
struct SizeQuery {
  const WorkerContext* context;
  std::u16string path;                  // reused: the root, then each name
  std::vector<std::u16string> existing;  // in the order the records first name them
};

uint64_t TodaysSize(const char16_t* name, void* opaque) {
  SizeQuery& query = *static_cast<SizeQuery*>(opaque);
  query.path.assign(query.context->gameRoot);
  query.path += name;
  uint64_t size = 0;
  const bool exists =
      query.context->volume->FileSize(query.path.c_str(), &size, query.context->volumeContext);
  if (!exists) return 0;
  query.existing.push_back(query.path);
  return size;
}

}  // namespace

int CheckBeforeFirstWrite(const WorkerContext& context) {
  uint64_t freeBytes = 0;
  uint32_t unit = 0;
  const std::u16string root(context.gameRoot);
  const bool roomKnown =
      context.volume->FreeSpace(root.c_str(), &freeBytes, &unit, context.volumeContext);
  SizeQuery query{&context, {}, {}};
  InstallSpace space(TodaysSize, &query, unit);
  for (uint32_t id = kFirstPayloadId; id <= 0xFFFF; ++id) {
    PayloadBytes bytes{};
    if (context.payloads->Lock(static_cast<uint16_t>(id), &bytes, context.payloadsContext) !=
        APPLY_OK) {
      break;  // the end of the run, or where the install stops too
    }
    const int fault = space.AddPayload(bytes.data, bytes.size);
    context.payloads->Unlock(bytes, context.payloadsContext);
    if (fault != FAULT_NONE) break;  // the applier stops at that record too
  }
  if (roomKnown && space.peak() > freeBytes) return APPLY_WRITE_FAILED;
  // A running game holds its archives open without sharing; without this
  // the install would fail at the first of them, files into the patch.
  for (const std::u16string& path : query.existing) {
    const FileHandle file = context.files->OpenExisting(path.c_str(), context.filesContext);
    if (file == kInvalidFile) return APPLY_OPEN_FAILED;
    context.files->Close(file, context.filesContext);
  }
  return APPLY_OK;
}

UiBox ReportFor(int result, uint32_t applied) {
  switch (result) {
    case APPLY_NOT_FOUND: return {applied == 0 ? IDS_NO_CONTENT : 0u, false, kBoxError};
    case APPLY_WRITE_FAILED: return {IDS_WRITE_FAILED, true, kBoxError};
    case APPLY_CORRUPT: return {IDS_CORRUPT, true, kBoxError};
    case APPLY_OPEN_FAILED: return {IDS_FOLDER_NOT_WRITABLE, true, kBoxError};
    default: return {0, false, kBoxError};  // APPLY_CANCELLED: the user asked for it
  }
}

void RunInstallWorker(const WorkerContext& context) {
  const uint64_t total = TotalPayloadSize(*context.payloads, context.payloadsContext);
  // Below 100 bytes this is 0; the applier then steps by the byte.
  context.progress->bytesPerStep = static_cast<int32_t>(total / 100);
  context.ui->SetProgressRange(0, 100, context.uiContext);
  context.ui->SetProgressStep(1, context.uiContext);

  uint32_t applied = 0;
  int result = CheckBeforeFirstWrite(context);
  for (uint32_t id = kFirstPayloadId; result == APPLY_OK && id <= 0xFFFF; ++id) {
    result = ApplyPayload(context, static_cast<uint16_t>(id));
    if (result == APPLY_OK) ++applied;
  }

  const UiBox report = ReportFor(result, applied);
  if (report.textId != 0) context.ui->ShowBox(report, context.uiContext);
  // No payload at all counts as a failed install: nothing was brought up to
  // the target version, so it is not recorded.
  const bool complete = result == APPLY_NOT_FOUND && applied > 0;
  *context.succeeded = complete;
  *context.installing = false;
  if (complete) *context.succeeded = context.RecordVersion(context.versionContext);

  context.ui->Done(context.uiContext);
}

}  // namespace qpatch

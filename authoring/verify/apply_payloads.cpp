#include "authoring/verify/apply_payloads.h"

#include <algorithm>
#include <string>

#include "authoring/system/file_io.h"
#include "format/patch_folder.h"
#include "format/record.h"
#include "format/utf16.h"
#include "patch/first_write_check.h"

#include "authoring/ship/patch_source.h"
#include "authoring/ship/record_text.h"
#include "stream/alloc_hooks.h"

namespace qpatch::authoring {
namespace {

// The caller's progress step, and behind it the payload's bytes up to the
// applier's count handed to doneWith. The count is of stored bytes, and a
// whole file's runs ahead of its compressed bytes by up to a block; a part
// handed back too early is only mapped back when read.
struct LetGoBehind {
  void (*step)(void*);
  void* stepContext;
  const ApplyProgress* progress;
  const std::function<void(std::span<const uint8_t>)>* doneWith;
  std::span<const uint8_t> blob;
  uint64_t blobStart;  // bytesDone when the blob began
  size_t handed;       // bytes of blob handed back

  void HandBackTo(size_t end) {
    end = std::min(end, blob.size());
    if (end > handed) (*doneWith)(blob.subspan(handed, end - handed));
    handed = std::max(handed, end);
  }

  static void Step(void* context) {
    auto* self = static_cast<LetGoBehind*>(context);
    if (self->step != nullptr) self->step(self->stepContext);
    self->HandBackTo(static_cast<size_t>(self->progress->bytesDone - self->blobStart));
  }
};

}  // namespace

Problem OpenPayloadFiles(std::span<const std::string> paths, PayloadFiles& out) {
  out = PayloadFiles{};
  for (const std::string& path : paths) {
    auto file = std::make_unique<PayloadFile>();
    if (Problem p = OpenPayloadFile(path, *file); !p.empty()) return p;
    out.payloads.push_back({path, {file->data(), file->size()}});
    out.bytes += file->size();
    out.files.push_back(std::move(file));
  }
  return {};
}

Problem RefuseWritesToPayloads(const std::u16string& gameRoot, const PayloadFiles& files) {
  for (size_t i = 0; i < files.files.size(); ++i) {
    const PayloadFile& file = *files.files[i];
    RecordCursor cursor(file.data(), file.size());
    PatchRecord record;
    while (!cursor.AtEnd()) {
      const uint32_t index = cursor.index();
      const uint32_t at = cursor.offset();
      if (cursor.Next(&record) != FAULT_NONE) break;
      FileIdentity target;
      if (!IdentityOfTarget(gameRoot + std::u16string(RecordName(record)), target)) continue;
      for (size_t k = 0; k < files.files.size(); ++k) {
        if (files.files[k]->identity() != target) continue;
        return Problem(ProblemCode::kTargetIsPayload, Side::kNone, files.payloads[i].name,
                       DescribeRecord(index, at, record, FAULT_NONE), files.payloads[k].name,
                       ResultName(APPLY_OPEN_FAILED));
      }
    }
  }
  return {};
}

ApplyStop ApplyPayloads(const ApplyContext& context, std::span<const PayloadBytes> payloads,
                        const std::function<void(size_t)>& before,
                        const std::function<void(size_t, uint32_t)>& applied,
                        const std::function<void(std::span<const uint8_t>)>& doneWith) {
  RecordPosition local{};
  RecordPosition* position = context.position != nullptr ? context.position : &local;
  ApplyContext c = context;
  c.position = position;
  LetGoBehind behind{context.step, context.stepContext, context.progress, &doneWith, {}, 0, 0};
  if (doneWith) {
    c.step = LetGoBehind::Step;
    c.stepContext = &behind;
  }
  for (size_t i = 0; i < payloads.size(); ++i) {
    if (before) before(i);
    const std::span<const uint8_t> blob = payloads[i].bytes;
    const auto size = static_cast<uint32_t>(blob.size());
    const uint64_t failures = HookAllocationFailures();
    behind.blob = blob;
    behind.blobStart = context.progress->bytesDone;
    behind.handed = 0;
    const int result = ApplyRecords(c, blob.data(), size);
    if (doneWith && result == APPLY_OK) behind.HandBackTo(blob.size());
    if (result != APPLY_OK) {
      // Memory that ran out during the call is taken for the cause (even
      // where a decoder ahead gave up for it and a damaged record followed).
      const bool outOfMemory = result == APPLY_CORRUPT && HookAllocationFailures() != failures;
      return {i, result,
              Problem(ProblemCode::kApplyFailed, Side::kPatch, {}, payloads[i].name, {},
                      FailureText(blob.data(), size, *position, result, outOfMemory))};
    }
    if (applied) applied(i, position->index);
  }
  return {payloads.size(), APPLY_OK, {}};
}

}  // namespace qpatch::authoring

namespace qpatch::authoring {
namespace {

// The payloads as ids from 1601, for the check's walk.
struct PayloadList {
  std::span<const PayloadBytes> payloads;

  static bool Find(uint16_t id, uint32_t* size, void* context) {
    const auto& self = *static_cast<const PayloadList*>(context);
    if (id < kFirstPayloadId || size_t{id} - kFirstPayloadId >= self.payloads.size()) return false;
    *size = static_cast<uint32_t>(self.payloads[id - kFirstPayloadId].bytes.size());
    return true;
  }
  static int Lock(uint16_t id, qpatch::PayloadBytes* bytes, void* context) {
    const auto& self = *static_cast<const PayloadList*>(context);
    if (id < kFirstPayloadId || size_t{id} - kFirstPayloadId >= self.payloads.size()) return APPLY_NOT_FOUND;
    const std::span<const uint8_t> blob = self.payloads[id - kFirstPayloadId].bytes;
    *bytes = {blob.data(), static_cast<uint32_t>(blob.size()), nullptr};
    return APPLY_OK;
  }
  static void Unlock(const qpatch::PayloadBytes&, void*) {}
};
constexpr PayloadSource kPayloadList = {
    .Find = PayloadList::Find, .Lock = PayloadList::Lock, .Unlock = PayloadList::Unlock};

fs::path NativePath(const char16_t* path) {
  std::string utf8;
  (void)AppendUtf8(path, utf8, true);
  std::replace(utf8.begin(), utf8.end(), '\\', '/');
  return FoundAsWindows(PathFromUtf8(utf8));
}

// The volume as the installer asks it, in the library's portable terms.
// The allocation unit is not told: sizes count as bytes.
bool FreeSpace(const char16_t* folder, uint64_t* freeBytes, uint32_t* unit, void*) {
  std::error_code error;
  const fs::space_info space = fs::space(NativePath(folder), error);
  if (error) return false;
  *freeBytes = space.available;
  *unit = 0;
  return true;
}
// Anything but a folder is a file the applier opens (a device counts as
// empty), except a FIFO: opening one for writing waits for a reader, and a
// probe that opens and closes it would end that reader's stream. Windows
// has neither.
bool FileSize(const char16_t* path, uint64_t* size, void*) {
  std::error_code error;
  const fs::path native = NativePath(path);
  const fs::file_status status = fs::status(native, error);
  if (error || !fs::exists(status)) {
    // A device the library cannot stat (under Wine) is there when the
    // applier's own open finds it.
    const FileHandle file = kNativeFileOps.OpenExisting(path, nullptr);
    if (file == kInvalidFile) return false;
    kNativeFileOps.Close(file, nullptr);
    *size = 0;
    return true;
  }
  if (fs::is_directory(status) || fs::is_fifo(status)) return false;
  *size = fs::is_regular_file(status) ? fs::file_size(native, error) : 0;
  return !error;
}
constexpr VolumeOps kDiskVolume = {.FreeSpace = FreeSpace, .FileSize = FileSize};

std::string Utf8(std::u16string_view text) {
  std::string out;
  (void)AppendUtf8(text, out, true);
  return out;
}

// The box the installer shows for the check's verdict, as its string id
// and what the text says.
std::string BoxText(int result, PackedVersion base) {
  switch (result) {
    case CHECK_NOT_BASE:
      return base != 0 ? "IDS_NEED_BASE_VERSION (install version " + VersionText(base) + " first)"
                       : "IDS_NEED_BASE_VERSION (install the base version first)";
    case APPLY_WRITE_FAILED:
      return "IDS_WRITE_FAILED (not enough disk space)";
    default:
      return "IDS_FOLDER_NOT_WRITABLE (the game folder cannot be written)";
  }
}

// The in-place record the check stopped at, named as the applier's
// failures name records.
std::string RecordAt(std::span<const PayloadBytes> payloads, const FirstWriteFinding& f) {
  const PayloadBytes& payload = payloads[f.payload - kFirstPayloadId];
  PatchRecord record;
  uint32_t header = 0;
  const int fault =
      ReadPatchRecord(payload.bytes.data() + f.recordOffset,
                      static_cast<uint32_t>(payload.bytes.size() - f.recordOffset), &record, &header);
  return DescribeRecord(f.record, f.recordOffset, record, fault) + " of " + payload.name;
}

std::string WhyRefused(int result, std::u16string_view gameRoot, std::span<const PayloadBytes> payloads,
                       const FirstWriteFinding& f) {
  const std::u16string_view path = f.path;
  const bool under = path.size() > gameRoot.size() && path.starts_with(gameRoot);
  const std::string file = under ? Utf8(path.substr(gameRoot.size())) : Utf8(path);
  if (f.payload != 0) {
    const std::string record = RecordAt(payloads, f);
    if (result == CHECK_NOT_BASE) {
      return record + " writes at an offset past the end of " + file + " (" + std::to_string(f.targetSize) +
             " bytes): the game is not the version the patch was made from";
    }
    return record + " changes " + file + ", which is not there and no earlier record creates";
  }
  if (result == APPLY_WRITE_FAILED) {
    return "the install needs " + std::to_string(f.needed) +
           " bytes of the game folder's volume, which has " + std::to_string(f.freeBytes) + " free";
  }
  if (f.pastPathLimit) return file + " is longer than the installer's path limit";
  return file + " cannot be opened for writing (read-only, or held open)";
}

}  // namespace

FirstWriteRefusal CheckBeforeApply(std::u16string_view gameRoot, std::string gameRootName,
                                   std::span<const PayloadBytes> payloads, PackedVersion base) {
  PayloadList list{payloads};
  FirstWriteFinding finding;
  const int result = CheckFirstWrite({.payloads = &kPayloadList,
                                      .payloadsContext = &list,
                                      .volume = &kDiskVolume,
                                      .volumeContext = nullptr,
                                      .files = &kNativeFileOps,
                                      .filesContext = nullptr,
                                      .gameRoot = gameRoot,
                                      .finding = &finding});
  if (result == APPLY_OK) return {};
  return {result, Problem(ProblemCode::kInstallerRefuses, Side::kNone, std::move(gameRootName),
                          BoxText(result, base), {}, WhyRefused(result, gameRoot, payloads, finding))};
}

}  // namespace qpatch::authoring

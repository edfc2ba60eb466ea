#include "authoring/apply_payloads.h"

#include <algorithm>

#include "authoring/record_text.h"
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

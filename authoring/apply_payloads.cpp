#include "authoring/apply_payloads.h"

#include "authoring/record_text.h"
#include "stream/alloc_hooks.h"

namespace qpatch::authoring {

ApplyStop ApplyPayloads(const ApplyContext& context, std::span<const PayloadBytes> payloads,
                        const std::function<void(size_t)>& before,
                        const std::function<void(size_t, uint32_t)>& applied) {
  RecordPosition local{};
  RecordPosition* position = context.position != nullptr ? context.position : &local;
  ApplyContext c = context;
  c.position = position;
  for (size_t i = 0; i < payloads.size(); ++i) {
    if (before) before(i);
    const std::span<const uint8_t> blob = payloads[i].bytes;
    const auto size = static_cast<uint32_t>(blob.size());
    const uint64_t failures = HookAllocationFailures();
    const int result = ApplyRecords(c, blob.data(), size);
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

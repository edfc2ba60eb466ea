#include "authoring/apply_payloads.h"

#include "authoring/record_text.h"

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
    const int result = ApplyRecords(c, blob.data(), size);
    if (result != APPLY_OK) {
      return {i, result,
              Problem(ProblemCode::kApplyFailed, Side::kPatch, {}, payloads[i].name, {},
                      FailureText(blob.data(), size, *position, result))};
    }
    if (applied) applied(i, position->index);
  }
  return {payloads.size(), APPLY_OK, {}};
}

}  // namespace qpatch::authoring

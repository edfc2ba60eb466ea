#include "patch/install_space.h"

#include <algorithm>

#include "format/image_header.h"
#include "format/name_case.h"

namespace qpatch {
namespace {

// Sizes are counted up to 1 EiB, more than any volume holds, so that no sum
// below can overflow whatever a damaged record claims.
constexpr uint64_t kMaxSize = uint64_t{1} << 60;
constexpr int64_t kMaxHeld = int64_t{1} << 61;

}  // namespace

InstallSpace::InstallSpace(FileSizeFn sizeOf, void* context, uint32_t clusterBytes)
    : sizeOf_(sizeOf), context_(context), cluster_(std::max<uint32_t>(clusterBytes, 1)) {}

uint64_t InstallSpace::Allocated(uint64_t size) const {
  size = std::min(size, kMaxSize);
  return (size / cluster_ + (size % cluster_ != 0 ? 1 : 0)) * cluster_;
}

// The file systems the game lives on match names as Windows does and take
// either separator, so one file may be named in several ways.
InstallSpace::Target& InstallSpace::TargetNow(const PatchRecord& record) {
  std::u16string key = NameKey(RecordName(record));
  std::replace(key.begin(), key.end(), u'\\', u'/');
  const auto [at, added] = targets_.try_emplace(std::move(key));
  if (added) {
    Target& target = at->second;
    target.exists = sizeOf_(record.name, &target.size, context_);
    if (!target.exists) target.size = 0;
  }
  return at->second;
}

int InstallSpace::AddPayload(const void* blob, uint32_t size) {
  RecordCursor cursor(static_cast<const uint8_t*>(blob), size);
  PatchRecord record;
  while (!cursor.AtEnd()) {
    const uint32_t index = cursor.index(), at = cursor.offset();
    if (const int fault = cursor.Next(&record); fault != FAULT_NONE) return fault;
    Target& target = TargetNow(record);
    uint64_t& now = target.size;
    const uint64_t before = Allocated(now);
    if (record.kind == RECORD_IN_PLACE) {
      // The applier opens an in-place target without creating it; a write
      // past its end would leave zeros between, so the file there is not
      // the one the patch was made from (a file that grows is written from
      // its old end on).
      if (reached_ && inPlaceFault_ == InPlaceFault::kNone) {
        if (!target.exists)
          inPlaceFault_ = InPlaceFault::kNoTarget;
        else if (record.offset > now)
          inPlaceFault_ = InPlaceFault::kPastEnd;
        if (inPlaceFault_ != InPlaceFault::kNone)
          inPlaceFaultAt_ = {index, at, std::u16string(RecordName(record)), now};
      }
      now = std::max(now, std::min(record.offset, kMaxSize) + record.dataSize);
    } else {
      // An image the block stream refuses to open (its header, a table cut
      // short, a size its bytes cannot decode to) stops the applier before
      // the target is touched.
      ImageHeader image;
      if (DecodeImageHead(record.data, record.dataSize, &image) == IMAGE_OK) {
        now = image.size;
        target.exists = true;
      } else {
        reached_ = false;
      }
    }
    const auto growth = static_cast<int64_t>(Allocated(now)) - static_cast<int64_t>(before);
    held_ = std::clamp<int64_t>(held_ + growth, -kMaxHeld, kMaxHeld);
    peak_ = std::max(peak_, static_cast<uint64_t>(std::max<int64_t>(held_, 0)));
  }
  return FAULT_NONE;
}

}  // namespace qpatch

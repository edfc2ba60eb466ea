/*
 * Both checks return the first problem they meet as a message, or an empty string when they find
 * none. ConfigProblem rules out texts by their raw bytes before it asks the gate; PayloadProblem
 * walks the records in order and checks the image layout of those not applied in place.
 */
#include "tools/patch_check.h"

#include "format/config.h"
#include "format/gate.h"
#include "format/image_header.h"
#include "format/record.h"
#include "tools/record_text.h"

namespace qpatch::tools {
namespace {

// Each text finishes a sentence that PayloadProblem starts with the record's description. IMAGE_OK
// has no case and would get the default text, so call this only with a fault.
const char* ImageFaultText(int fault) {
  switch (fault) {
    case IMAGE_CUT_HEADER: return "its image header is cut short";
    case IMAGE_NO_BLOCK_SIZE: return "its image has a block size of 0";
    case IMAGE_TOO_MANY_BLOCKS: return "its image claims more blocks than a table can hold";
    case IMAGE_CUT_TABLE: return "its image's block table runs past the record";
    case IMAGE_SHORT_BLOCK: return "a block of its image is shorter than the block's properties";
    case IMAGE_CUT_BLOCKS: return "the blocks of its image run past the record";
    case IMAGE_SIZE_BEYOND_BYTES:
      return "its image claims more decoded bytes than its compressed bytes can hold";
    default: return "its image cannot be read";
  }
}

}  // namespace

std::string ConfigProblem(const std::string& text) {
  if (text.empty()) return "empty: the installer would refuse to start";
  if (text.starts_with("\xEF\xBB\xBF")) {
    return "a byte-order mark opens it, which the installer reads as part of the first number "
           "(every version then reads as 0.0.0.0); save it without one";
  }
  // Tested before the NUL search: UTF-16 text usually holds NUL bytes too, and would otherwise get
  // that less certain message.
  if (text.starts_with("\xFF\xFE") || text.starts_with("\xFE\xFF")) {
    return "UTF-16 text; the installer reads it byte by byte (save it as UTF-8 without a "
           "byte-order mark)";
  }
  if (const size_t nul = text.find('\0'); nul != std::string::npos) {
    return "a NUL byte at byte " + std::to_string(nul) +
           ", where the installer stops reading (UTF-16 text looks so)";
  }
  // Filled by the gate call, so that the message can show how the text was parsed and what the
  // gate decides over the base version.
  GateDecision atBase;
  if (!GateGoesOnForSomeVersion(text, &atBase)) {
    const PatchConfigFields& c = atBase.config;
    return "reads as target " + VersionText(c.target) + ", rule " + RuleName(c.rule) + ", base " +
           VersionText(c.base) + ": the installer would go on over no installed version (over " +
           VersionText(c.base) + " it " + GateDecisionText(atBase) + ")";
  }
  return "";
}

std::string PayloadProblem(std::span<const uint8_t> blob) {
  if (blob.empty()) {
    return "no record: the installer would change nothing and still record the new version";
  }
  const auto size = static_cast<uint32_t>(blob.size());
  RecordCursor cursor(blob.data(), size);
  PatchRecord record;
  while (!cursor.AtEnd()) {
    // Taken before Next moves the cursor, so a message names the start of the record at fault.
    const RecordPosition at{cursor.index(), cursor.offset()};
    if (cursor.Next(&record) != FAULT_NONE) return FailureText(blob.data(), size, at, APPLY_CORRUPT);
    if (record.kind == RECORD_IN_PLACE) continue;
    uint64_t block = 0;
    const int fault = CheckImageLayout(record.data, record.dataSize, &block);
    if (fault == IMAGE_OK) continue;
    std::string why = ImageFaultText(fault);
    // Only these two faults concern a single block, so only they add its number, as in "(block
    // 3)".
    if (fault == IMAGE_SHORT_BLOCK || fault == IMAGE_CUT_BLOCKS) why += " (block " + std::to_string(block) + ")";
    return DescribeRecord(at.index, at.blobOffset, record, FAULT_NONE) + ": " + why;
  }
  return "";
}

}  // namespace qpatch::tools

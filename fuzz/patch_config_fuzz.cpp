// Fuzz target: the configuration text at byte level, ParsePatchConfigFields
// and ReadVersionNumber, over arbitrary bytes (NUL bytes and invalid UTF-8
// included).
//
// Oracle:
// - The description starts within the text, and no later than its first
//   NUL byte: every scan stops there, so the text cut at that NUL parses to
//   the same fields.
// - Written out again in canonical form ("a.b.c.d OP a.b.c.d", CR LF, the
//   description's bytes), the fields parse back to themselves, description
//   bytes included: what the parser takes is exactly what the format says.
// - ReadVersionNumber, called again and again over the text, returns values
//   in 0 .. 2147483647, never moves the cursor past the first NUL, and when
//   it does not move it, stops on a byte that is neither a separator nor a
//   digit (or on the NUL).
//
// Accepted: a configuration the installer installs from as written: a rule
// ("=" or "<="), target and base other than 0.0.0.0 (what a missing number
// reads as), no NUL byte, and a description that is not empty and is UTF-8.
#include <cstdint>
#include <cstdio>
#include <string>

#include "format/config.h"
#include "fuzz/fuzz_alloc.h"
#include "fuzz/outcome.h"
#include "format/utf16.h"

namespace qpatch::fuzz {
namespace {

std::string Canonical(const PatchConfigFields& fields, const std::string& text) {
  auto version = [](PackedVersion v) {
    const VersionParts p = UnpackVersion(v);
    char buffer[48];
    std::snprintf(buffer, sizeof buffer, "%u.%u.%u.%u", p.a, p.b, p.c, p.d);
    return std::string(buffer);
  };
  const char* op = fields.rule == RULE_EXACT ? " = " : fields.rule == RULE_AT_MOST ? " <= " : " ";
  return version(fields.target) + op + version(fields.base) + "\r\n" +
         text.substr(fields.descriptionOffset);
}

bool IsSeparator(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\r' || c == '.';
}

}  // namespace
}  // namespace qpatch::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qpatch;
  using namespace qpatch::fuzz;
  const std::string text(reinterpret_cast<const char*>(data), size);
  const PatchConfigFields fields = ParsePatchConfigFields(text);
  const size_t nul = text.find('\0');
  Check(fields.descriptionOffset <= text.size(), "the description starts past the text");
  Check(nul == std::string::npos || fields.descriptionOffset <= nul,
        "a scan went past a NUL byte");
  Check(fields.rule == RULE_NONE || fields.rule == RULE_EXACT || fields.rule == RULE_AT_MOST,
        "an unknown rule");

  if (nul != std::string::npos) {
    const PatchConfigFields cut = ParsePatchConfigFields(text.substr(0, nul));
    Check(cut.target == fields.target && cut.rule == fields.rule && cut.base == fields.base &&
              cut.descriptionOffset == fields.descriptionOffset,
          "bytes after a NUL changed the fields");
  }

  const std::string canonical = Canonical(fields, text);
  const PatchConfigFields again = ParsePatchConfigFields(canonical);
  Check(again.target == fields.target && again.rule == fields.rule && again.base == fields.base,
        "the canonical form reads other versions or another rule");
  Check(canonical.substr(again.descriptionOffset) == text.substr(fields.descriptionOffset),
        "the canonical form reads another description");

  const char* const end = text.c_str() + (nul == std::string::npos ? text.size() : nul);
  const char* cursor = text.c_str();
  while (true) {
    const char* before = cursor;
    const int32_t value = ReadVersionNumber(cursor);
    Check(value >= 0, "a negative version number");
    Check(cursor >= before && cursor <= end, "the cursor left the text");
    if (cursor == before) {
      Check(*cursor == '\0' || !(IsSeparator(*cursor) || (*cursor >= '0' && *cursor <= '9')),
            "the cursor stopped on a separator or a digit");
      Check(value == 0, "a number read without moving the cursor");
      break;
    }
  }

  std::u16string description;
  return ReportOutcome(fields.rule != RULE_NONE && fields.target != 0 && fields.base != 0 &&
                nul == std::string::npos && fields.descriptionOffset < text.size() &&
                AppendUtf16(std::string_view(text).substr(fields.descriptionOffset), description));
}

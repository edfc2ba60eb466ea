// Fuzz target: the configuration text that qpatch build makes
// (NormalizeDescription, then MakeConfigText) read back by the installer's
// parser (ParsePatchConfigFields).
//
// Oracle:
// - A description that NormalizeDescription takes is UTF-8, not empty, has
//   no line end at its end, and every LF in it follows a CR.
// - MakeConfigText refuses such a request exactly when the rule is exact
//   and the target is not above its base, or the description holds a NUL
//   byte or starts with white space the installer would skip. Any other
//   refusal means the maker writes what the parser reads otherwise.
// - The text it makes parses to the request: target, rule, base, and the
//   description's bytes followed by CR LF.
//
// Accepted: MakeConfigText makes a text.
//
// Input: 4 bytes target, 4 bytes base (little-endian), 1 byte whose value
// modulo 3 is the rule, then the description as given to build.
#include <cstdint>
#include <string>
#include <string_view>

#include "authoring/builder/config_text.h"
#include "format/config.h"
#include "format/little_endian.h"
#include "format/utf16.h"
#include "fuzz/fuzz_alloc.h"
#include "fuzz/outcome.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qpatch;
  using namespace qpatch::fuzz;
  using qpatch::authoring::NormalizeDescription;
  if (size < 9) return ReportOutcome(false);
  ConfigRequest request{LoadLe32(data), static_cast<int32_t>(data[8] % 3), LoadLe32(data + 4), {}};
  const std::string_view raw(reinterpret_cast<const char*>(data) + 9, size - 9);
  if (!NormalizeDescription(raw, request.description).empty()) return ReportOutcome(false);
  const std::string& d = request.description;
  std::u16string wide;
  Check(!d.empty() && AppendUtf16(d, wide), "an accepted description is empty or not UTF-8");
  Check(d.back() != '\n' && d.back() != '\r', "an accepted description ends in a line end");
  for (size_t i = 0; i < d.size(); ++i) {
    Check(d[i] != '\n' || (i > 0 && d[i - 1] == '\r'), "an accepted description has a bare LF");
  }

  const char first = d.front();
  const bool unfit = (request.rule == RULE_EXACT && request.target <= request.base) ||
                     d.find('\0') != std::string::npos || first == ' ' || first == '\t' ||
                     first == '\n' || first == '\v' || first == '\r';
  std::string text;
  const std::string refused = MakeConfigText(request, text);
  Check(refused.empty() != unfit, unfit ? "an unfit request was made into a text"
                                        : "a fit request was refused");
  if (!refused.empty()) return ReportOutcome(false);
  const PatchConfigFields fields = ParsePatchConfigFields(text);
  Check(fields.target == request.target && fields.rule == request.rule && fields.base == request.base,
        "the text reads other versions or another rule");
  Check(text.substr(fields.descriptionOffset) == d + "\r\n", "the text reads another description");
  return ReportOutcome(true);
}

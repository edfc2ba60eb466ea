// The configuration text that qpatch build writes and qpatch verify reads:
// "target = base" (or "<=", or two versions with no operator), CR LF, the
// description, CR LF, in UTF-8 without a byte-order mark. Everything is
// checked against the installer's own parser, so the gate reads exactly
// what was asked. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "installer/patch_config.h"

namespace qpatch::tools {

// "a.b.c.d" with four decimal parts of 0..255 and nothing else. An empty
// string on success (out set), else why not.
[[nodiscard]] std::string ParseDottedVersion(std::string_view text, PackedVersion& out);

// A packed version as "a.b.c.d".
std::string VersionText(PackedVersion version);

// "exact", "at-most", "none" for RULE_EXACT, RULE_AT_MOST, RULE_NONE.
const char* RuleName(int32_t rule);

// The description as it is stored, before its final CR LF: a leading UTF-8
// byte-order mark dropped, line ends made CR LF, trailing line ends
// dropped. Refused (with the reason returned, out unspecified) when it is
// empty, not UTF-8, holds a NUL byte, or starts with white space that the
// installer would skip.
[[nodiscard]] std::string NormalizeDescription(std::string_view raw, std::string& out);

struct ConfigRequest {
  PackedVersion target;
  int32_t rule;              // RULE_EXACT, RULE_AT_MOST or RULE_NONE
  PackedVersion base;
  std::string description;   // as NormalizeDescription leaves it
};

// The configuration text for request, refused (reason returned) when an
// exact rule's target is not above its base (the installer would never go
// on without asking) or when the installer's parser would read anything
// other than request from it.
[[nodiscard]] std::string MakeConfigText(const ConfigRequest& request, std::string& text);

}  // namespace qpatch::tools

// A publisher's description, made into what qpatch build stores in the
// configuration text (which format/config.h makes and parses). Pure; any
// thread.
#pragma once

#include <string>
#include <string_view>

namespace qpatch::authoring {

// The description as it is stored, before its final CR LF: a leading UTF-8
// byte-order mark dropped, line ends made CR LF, trailing line ends
// dropped. Refused (with the reason returned, out unspecified) when it is
// empty or not UTF-8; MakeConfigText refuses what the installer would read
// differently.
[[nodiscard]] std::string NormalizeDescription(std::string_view raw, std::string& out);

}  // namespace qpatch::authoring

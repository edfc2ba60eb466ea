// What qpatch pack checks before a patch goes into an installer: that the
// installer could install from the configuration and from every payload.
// Every rule is format's (the configuration parser, the gate, the record
// cursor, the image layout); this only turns their answers into messages.
// Pure functions; any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace qpatch::tools {

// Why the installer would not install from the configuration text, or an
// empty string when it would: the text is empty, starts with a byte-order
// mark (every number then reads as 0), holds a NUL byte (UTF-16 text does),
// or makes the gate go on over no installed version.
std::string ConfigProblem(const std::string& text);

// Why the installer would fail on the payload, or an empty string: it holds
// no record (the install would change nothing and still record the new
// version), a record does not read, or a whole-file record's image has a
// header, table or blocks that do not fit. Blocks are not decoded.
std::string PayloadProblem(std::span<const uint8_t> blob);

}  // namespace qpatch::tools

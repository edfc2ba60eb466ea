// JSON on the command line's stdout: every --json object is built as an
// ordered nlohmann::json (fields in the order they are added) and printed
// by PrintJsonLine, one object a line. One thread.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "authoring/system/problem.h"
#include "nlohmann/json.hpp"

namespace qpatch::tools {

using Json = nlohmann::ordered_json;

// One compact line. A text that is not UTF-8 (a path as the system gave
// it) is printed with U+FFFD in place of what does not decode, so the line
// stays JSON.
inline void PrintJsonLine(const Json& value) {
  const std::string line = value.dump(-1, ' ', false, Json::error_handler_t::replace);
  std::printf("%s\n", line.c_str());
}

// The problems' texts, as the command line words them.
inline Json ProblemTexts(const std::vector<authoring::Problem>& problems) {
  Json out = Json::array();
  for (const authoring::Problem& p : problems) out.push_back(authoring::ProblemText(p));
  return out;
}

}  // namespace qpatch::tools

// Prints the gate table as JSON lines, one row a line, so that the tests of
// qpatch verify run the same rows:
//   {"name": ..., "config": hex or null, "installed": "..." or null,
//    "exe": "file"|"folder"|"missing", "goesOn": bool, "target": n}
// goesOn is the table's own expectation: the installer goes on without a
// question.
#include <cstdio>
#include <string>

#include "tests/format/gate_cases.h"

namespace {

std::string Json(const char* text) {
  std::string out = "\"";
  for (const char* c = text; *c != '\0'; ++c) {
    if (*c == '"' || *c == '\\') out += '\\';
    out += *c;
  }
  return out + "\"";
}

std::string Hex(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out = "\"";
  for (const unsigned char b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out + "\"";
}

}  // namespace

int main() {
  using namespace qpatch;
  using testing::GameExe;
  for (const testing::GateRow& row : testing::GateRows()) {
    const char* exe = row.exe == GameExe::kFile ? "file" : row.exe == GameExe::kFolder ? "folder" : "missing";
    std::printf("{\"name\": %s, \"config\": %s, \"installed\": %s, \"exe\": \"%s\", \"goesOn\": %s, "
                "\"target\": %u}\n",
                Json(row.name).c_str(), row.config ? Hex(*row.config).c_str() : "null",
                row.installed ? Json(row.installed).c_str() : "null", exe,
                row.outcome == GateOutcome::kGoOn ? "true" : "false", row.target);
  }
  return 0;
}

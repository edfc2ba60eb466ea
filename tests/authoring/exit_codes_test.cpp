// Each command's exit codes as its table in authoring/system/exit_codes.h gives
// them (and so its --help) against the tables the documentation shows: the
// same codes, in the same order, for every command.
#include "authoring/system/exit_codes.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace qpatch::authoring {
namespace {

namespace fs = std::filesystem;

// The codes of every "| Code | Meaning |" table in text, by the command
// named on the line before it ("`qpatch build`:", or a sentence ending so).
std::map<std::string, std::vector<int>> DocumentedCodes(const std::string& text) {
  std::map<std::string, std::vector<int>> out;
  std::istringstream lines(text);
  std::string line, command, table;
  while (std::getline(lines, line)) {
    if (!table.empty()) {
      if (line.starts_with("| ")) {
        out[table].push_back(std::stoi(line.substr(2)));
        continue;
      }
      if (line.starts_with("|---")) continue;
      table.clear();
    }
    if (line.starts_with("| Code | Meaning |")) {
      table = command;
      if (!table.empty()) out[table].clear();
    } else if (const size_t open = line.rfind("`qpatch ");
               line.ends_with("`:") && open != std::string::npos) {
      command = line.substr(open + 8, line.size() - open - 10);
      continue;
    }
    if (!line.empty()) command.clear();
  }
  return out;
}

TEST(ExitCodes, TheDocumentedTablesListEachCommandsCodes) {
  std::map<std::string, std::vector<int>> documented;
  std::vector<fs::path> files = {fs::path(QPATCH_SOURCE_DIR) / "README.md"};
  for (const auto& entry : fs::directory_iterator(fs::path(QPATCH_SOURCE_DIR) / "docs")) {
    if (entry.path().extension() == ".md") files.push_back(entry.path());
  }
  for (const fs::path& file : files) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    for (auto& [command, codes] : DocumentedCodes(text.str())) documented[command] = codes;
  }
  for (const ExitCodeTable& table : kExitCodeTables) {
    SCOPED_TRACE(table.command);
    std::vector<int> codes;
    for (const ExitCodeMeaning& row : table.codes) codes.push_back(row.code);
    ASSERT_TRUE(documented.contains(table.command)) << "no table of exit codes for qpatch " << table.command;
    EXPECT_EQ(documented[table.command], codes);
  }
}

}  // namespace
}  // namespace qpatch::authoring

// The game.ini files of the reading table (tests/authoring/game_ini, written
// by its make_files.py): each file's bytes and the VERSION the installer's
// GetPrivateProfileStringW read takes from it, measured under Wine. For
// test programs built with QPATCH_SOURCE_DIR; any thread.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace qpatch::testing {

struct GameIniFile {
  std::string name;     // e.g. "utf16le-bom.ini"
  std::string bytes;    // the file as it lies on disk
  std::string version;  // the value read, "A.B.C.D"
};

// Every row of cases.tsv, in its order; empty when it cannot be read.
inline std::vector<GameIniFile> GameIniFiles() {
  const std::filesystem::path folder =
      std::filesystem::path(QPATCH_SOURCE_DIR) / "tests" / "authoring" / "game_ini";
  std::vector<GameIniFile> files;
  std::ifstream cases(folder / "cases.tsv");
  for (std::string line; std::getline(cases, line);) {
    const size_t tab = line.find('\t');
    if (tab == std::string::npos) continue;
    GameIniFile file{line.substr(0, tab), {}, line.substr(tab + 1)};
    std::ifstream in(folder / file.name, std::ios::binary);
    file.bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    files.push_back(std::move(file));
  }
  return files;
}

}  // namespace qpatch::testing

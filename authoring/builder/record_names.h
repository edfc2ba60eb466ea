// The rules a file's name must meet to become a record: what Windows and
// the record format accept, and what room it leaves under a game root the
// installer joins it to. Threading: pure functions, no state.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "authoring/system/problem.h"

namespace qpatch::authoring {

// True when name is Bin/game.ini, as Windows compares names (NameKey).
bool IsGameIni(std::string_view name);

// Why name cannot be a record name, as a problem of path name (none when it
// can): over 511 UTF-16 units, holding what Windows cannot keep in a name
// ("\" or one of <>:"|?*, control characters), or refused by
// RecordNameFault (which also refuses a component ending in a dot or a
// space).
Problem RecordNameProblem(std::string_view name);

// The installer joins names to a game root that ends in "Update\..\" and does
// not ask Windows for long paths, so a file path of 260 (MAX_PATH) units or
// more cannot be opened, nor a folder path of 248 or more created. Names are
// measured against a root of this many units, room for a typical install
// such as "D:\Games\<publisher>\Tolmir 2\Update\..\".
inline constexpr size_t kTypicalRootUnits = 100;

// Why name (UTF-8, "/" between components, accepted by RecordNameProblem)
// leaves too little room under a game root of kTypicalRootUnits: empty when
// the path stays within 259 units and its folders within 247 (GameRootRoom).
// The build refuses such a name unless BuildOptions::allowLongNames, and
// always when it fails FitsShortestGameRoot.
std::string RecordNameRoomWarning(std::string_view name);

}  // namespace qpatch::authoring

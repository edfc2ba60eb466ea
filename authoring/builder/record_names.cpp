/*
 * Checks a UTF-8 file name in two stages: whether it can be a record name at all, then whether it
 * leaves room for a typical game folder. The first stage returns a problem for the first rule
 * broken, and an empty one otherwise. The second expects a name the first accepted and returns
 * warning text, empty when there is room. Both measure lengths in UTF-16 units, so the name is
 * converted before anything is counted.
 */
#include "authoring/builder/record_names.h"

#include "authoring/ship/game_ini.h"
#include "format/name_case.h"
#include "format/record.h"
#include "format/utf16.h"

namespace qpatch::authoring {

bool IsGameIni(std::string_view name) { return NameKey(name) == NameKey(std::string_view(kGameIniName)); }

Problem RecordNameProblem(std::string_view name) {
  const auto refused = [&](ProblemCode code, std::string detail = {}, std::string expected = {}) {
    return Problem(code, Side::kNone, std::string(name), std::move(detail), std::move(expected));
  };
  std::u16string wide;
  if (!AppendUtf16(name, wide)) return refused(ProblemCode::kRecordNameNotUtf8);
  // The longest name accepted is kNameUnits - 1 units; one of exactly kNameUnits is refused, with
  // its length and that limit in the problem.
  if (wide.size() >= kNameUnits) {
    return refused(ProblemCode::kRecordNameTooLong, std::to_string(wide.size()),
                   std::to_string(kNameUnits - 1));
  }
  for (const char c : name) {
    // The cast matters where char is signed: the bytes of a non-ASCII letter would be negative
    // there, count as below 0x20 and be refused. "/" is not in the list because it separates
    // components.
    if (static_cast<unsigned char>(c) < 0x20 || std::string_view("\\<>:\"|?*").find(c) != std::string_view::npos) {
      return refused(ProblemCode::kRecordNameCharacter);
    }
  }
  switch (RecordNameFault(wide)) {
    case NameFault::kNone:
      return {};
    case NameFault::kTrailingDotOrSpace:
      return refused(ProblemCode::kRecordNameDotOrSpace);
    case NameFault::kDevice:
      return refused(ProblemCode::kRecordNameDevice);
    default:
      return refused(ProblemCode::kRecordNameOutside);
  }
}

std::string RecordNameRoomWarning(std::string_view name) {
  constexpr size_t kLongestPath = kMaxPathUnits - 1;
  constexpr size_t kLongestFolder = kMaxFolderUnits - 1;
  const size_t slash = name.rfind('/');
  std::u16string path, folder;
  // A name without a slash has an empty folder part. One that cannot be converted gives no
  // warning, as RecordNameProblem already refuses it.
  if (!AppendUtf16(name, path) ||
      !AppendUtf16(name.substr(0, slash == std::string_view::npos ? 0 : slash), folder)) {
    return "";
  }
  const size_t room = GameRootRoom(path);
  if (room >= kTypicalRootUnits) return "";
  return "the name is " + std::to_string(path.size()) + " UTF-16 units long (its folders " +
         std::to_string(folder.size()) + "); the installer can write it only into a game folder of at most " +
         std::to_string(room) + " units, as Windows limits paths to " + std::to_string(kLongestPath) +
         " units and folders to " + std::to_string(kLongestFolder) + " (names of up to " +
         std::to_string(kLongestPath - kTypicalRootUnits) + " units, folders of up to " +
         std::to_string(kLongestFolder - kTypicalRootUnits) + ", leave room for " +
         std::to_string(kTypicalRootUnits) + ")" +
         (FitsShortestGameRoot(path) ? ""
                                     : "; no game folder is that short: even C:\\G\\U\\..\\ takes " +
                                           std::to_string(kShortestGameRootUnits));
}

}  // namespace qpatch::authoring

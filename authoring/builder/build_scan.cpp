#include "authoring/builder/build_scan.h"

#include <utility>

#include "authoring/builder/record_names.h"
#include "authoring/system/platform.h"
#include "format/name_case.h"
#include "format/record.h"
#include "format/utf16.h"

namespace qpatch::authoring {

Problem InTree(const OldTree& tree, Problem problem) {
  problem.side = Side::kOld;
  problem.tree = tree.named;
  return problem;
}

std::string_view LastComponent(std::string_view name) {
  const size_t slash = name.rfind('/');
  return slash == std::string_view::npos ? name : name.substr(slash + 1);
}

BuildResult ScanBuildTrees(const BuildOptions& options, std::vector<OldTree>& old, TreeScan& newTree,
                           std::vector<Problem>& warnings) {
  old.resize(options.oldRoots.size());
  for (size_t i = 0; i < old.size(); ++i) {
    OldTree& tree = old[i];
    tree.root = options.oldRoots[i];
    tree.named = old.size() == 1 ? "" : PathToUtf8(tree.root);
    tree.label = old.size() == 1 ? "OLD" : "OLD " + tree.named;
    if (Problem p = ScanTree(tree.root, options.ignore, tree.scan); !p.empty()) {
      return {EXIT_BUILD_BAD_INPUT, InTree(tree, std::move(p))};
    }
    for (const TreeFile& f : tree.scan.files) tree.files.emplace(NameKey(f.name), &f);
    for (const std::string& f : tree.scan.folders) tree.folders.emplace(NameKey(f), &f);
  }
  if (Problem p = ScanTree(options.newRoot, options.ignore, newTree); !p.empty()) {
    p.side = Side::kNew;
    return {EXIT_BUILD_BAD_INPUT, std::move(p)};
  }
  for (size_t i = 0; i < options.ignore.size(); ++i) {
    bool matched = newTree.ignoreMatched[i];
    for (const OldTree& tree : old) matched = matched || tree.scan.ignoreMatched[i];
    if (!matched) {
      warnings.push_back(Problem(
          old.size() == 1 ? ProblemCode::kIgnoreMatchesNothing : ProblemCode::kIgnoreMatchesNothingSeveral,
          Side::kNone, {}, options.ignore[i]));
    }
  }
  return {};
}

// Two names of NEW that differ only in case were refused by the scan.
BuildResult CheckNewName(const BuildOptions& options, const std::vector<OldTree>& old, const TreeFile& file,
                         const std::string& key, std::vector<Problem>& warnings) {
  if (Problem problem = RecordNameProblem(file.name); !problem.empty()) {
    problem.side = Side::kNew;
    return {EXIT_BUILD_BAD_INPUT, std::move(problem)};
  }
  if (std::string warning = RecordNameRoomWarning(file.name); !warning.empty()) {
    std::u16string wide;
    (void)AppendUtf16(file.name, wide);
    const bool fits = FitsShortestGameRoot(wide);
    if (!options.allowLongNames || !fits) {
      return {EXIT_BUILD_BAD_INPUT, Problem(fits ? ProblemCode::kNameTooLongHere : ProblemCode::kNameRefused,
                                            Side::kNew, file.name, warning)};
    }
    warnings.push_back(Problem(ProblemCode::kLongNameAllowed, Side::kNew, file.name, warning));
  }
  for (const OldTree& tree : old) {
    if (tree.folders.contains(key)) {
      return {EXIT_BUILD_BAD_INPUT, Problem(ProblemCode::kOldHasFolder, Side::kNew, file.name, tree.label)};
    }
    for (size_t slash = file.name.find('/'); slash != std::string::npos;
         slash = file.name.find('/', slash + 1)) {
      if (tree.files.contains(NameKey(std::string_view(file.name).substr(0, slash)))) {
        return {EXIT_BUILD_BAD_INPUT, Problem(ProblemCode::kOldHasFileForFolder, Side::kNew, file.name,
                                              tree.label, file.name.substr(0, slash))};
      }
    }
  }
  return {};
}

// The patch names files as NEW does; Windows opens the old file by that
// name and, writing it in place or over it, keeps the old one's case.
void WarnCaseRenamed(const OldTree& tree, const std::string& before, const std::string& name, bool folder,
                     std::vector<Problem>& warnings) {
  warnings.push_back(Problem(folder ? ProblemCode::kCaseRenamedFolder : ProblemCode::kCaseRenamedFile,
                             Side::kNew, name, tree.label, before));
}

// A patch creates a folder only on the way to a file it writes, so an empty
// folder of NEW that an old tree lacks stays missing there; a folder whose
// case alone changed keeps its old name, as files do.
void CheckFolders(const std::vector<OldTree>& old, const TreeScan& newTree,
                  const std::set<std::string>& holdingRecords, std::vector<Problem>& warnings) {
  for (const std::string& folder : newTree.folders) {
    const std::string key = NameKey(folder);
    bool missing = false;
    for (const OldTree& tree : old) {
      const auto found = tree.folders.find(key);
      if (found == tree.folders.end()) {
        missing = true;
      } else if (LastComponent(*found->second) != LastComponent(folder)) {
        WarnCaseRenamed(tree, *found->second, folder, true, warnings);
      }
    }
    if (missing && !holdingRecords.contains(key)) {
      warnings.push_back(
          Problem(old.size() == 1 ? ProblemCode::kEmptyFolder : ProblemCode::kEmptyFolderSeveral, Side::kNew,
                  folder));
    }
  }
}

// A write in place (or a truncation, should the file go whole after all)
// through one name of a file lands on all its names.
BuildResult CheckHardLinks(const std::vector<OldTree>& old,
                           const std::vector<const std::string*>& candidates) {
  for (const OldTree& tree : old) {
    // The names of every file with more than one, listed once a candidate
    // turns out to be such a file.
    std::map<std::pair<uint64_t, uint64_t>, std::vector<const std::string*>> names;
    for (const std::string* candidate : candidates) {
      const auto found = tree.files.find(NameKey(*candidate));
      if (found == tree.files.end()) continue;
      const std::string& name = found->second->name;
      FileIdentity identity;
      if (!IdentityOfLinkedFile(tree.root / PathFromUtf8(name), identity)) continue;
      if (names.empty()) {
        for (const TreeFile& f : tree.scan.files) {
          FileIdentity other;
          if (IdentityOfLinkedFile(tree.root / PathFromUtf8(f.name), other)) {
            names[{other.volume, other.file}].push_back(&f.name);
          }
        }
      }
      for (const std::string* other : names[{identity.volume, identity.file}]) {
        if (*other == name) continue;
        return {EXIT_BUILD_BAD_INPUT,
                InTree(tree, Problem(ProblemCode::kHardLinked, Side::kOld, name, *other))};
      }
    }
  }
  return {};
}

}  // namespace qpatch::authoring

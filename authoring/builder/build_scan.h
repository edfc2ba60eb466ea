// The builder's first step: NEW and the old trees scanned, and the rules a
// file of NEW must meet against them (its name, the old trees' folders and
// files, hard links, empty and case-renamed folders). Warnings go to the
// caller's list. One build's data; the builder's thread.
#pragma once

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "authoring/builder/build_options.h"
#include "authoring/builder/build_summary.h"
#include "authoring/system/file_io.h"
#include "authoring/system/problem.h"

namespace qpatch::authoring {

// One old tree as scanned, its names looked up by their NameKey: a file of
// NEW is the file of an old tree that Windows would open for it, whatever
// the case of either name.
struct OldTree {
  fs::path root;
  std::string label;  // "OLD", or "OLD <path>" when there are several
  std::string named;  // its root where several are given, else ""
  TreeScan scan;
  std::map<std::string, const TreeFile*, std::less<>> files;       // by key
  std::map<std::string, const std::string*, std::less<>> folders;  // by key
};

// problem, of tree: the side OLD, naming the tree where several are given.
Problem InTree(const OldTree& tree, Problem problem);

// The last component of a name, "/" between components.
std::string_view LastComponent(std::string_view name);

// Scans options' old trees into old (resized to them) and NEW into newTree.
BuildResult ScanBuildTrees(const BuildOptions& options, std::vector<OldTree>& old, TreeScan& newTree,
                           std::vector<Problem>& warnings);

// What Windows and the record format need of the name of file, whose
// NameKey is key, against every old tree's folders and files.
BuildResult CheckNewName(const BuildOptions& options, const std::vector<OldTree>& old, const TreeFile& file,
                         const std::string& key, std::vector<Problem>& warnings);

// The warning that NEW names before (of tree) as name; folder for a folder.
void WarnCaseRenamed(const OldTree& tree, const std::string& before, const std::string& name, bool folder,
                     std::vector<Problem>& warnings);

// The warnings for NEW's folders: empty ones some old tree lacks (a folder
// is created only on the way to a file, holdingRecords the keys of those
// folders) and those whose case alone changed.
void CheckFolders(const std::vector<OldTree>& old, const TreeScan& newTree,
                  const std::set<std::string>& holdingRecords, std::vector<Problem>& warnings);

// Refuses a file that may be written in place (candidates, as NEW names them)
// when its old tree gives it a second name.
BuildResult CheckHardLinks(const std::vector<OldTree>& old,
                           const std::vector<const std::string*>& candidates);

}  // namespace qpatch::authoring

// What a build gives back: its result, and the summary of what went where
// that build's printing, its report page and release read. Plain values the
// caller owns.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "authoring/system/exit_codes.h"
#include "authoring/system/problem.h"

namespace qpatch::authoring {

struct InPlaceFile {
  std::string name;
  uint64_t size = 0;          // in NEW
  uint64_t runs = 0;          // in-place records
  uint64_t changedBytes = 0;  // their data bytes
  uint64_t inPlaceBytes = 0;  // the records' bytes, headers included
  bool sentWhole = false;     // the whole-file record was smaller
  // The whole-file record's bytes as far as the choice compressed it: at
  // least this many, exactly when wholeBytesExact (every block compressed).
  uint64_t wholeBytes = 0;
  bool wholeBytesExact = false;
};

struct OutputSummary {
  std::string name;  // file name inside the patch folder
  uint64_t size = 0;
  std::string sha256;
};

// What one old tree holds against NEW, as far as the build looked.
struct OldTreeSummary {
  uint64_t missing = 0;     // NEW's files it lacks: sent whole
  uint64_t longer = 0;      // files longer there than in NEW: sent whole
  uint64_t changed = 0;     // files compared with it that differ
  uint64_t same = 0;        // files compared with it that do not
  uint64_t leftBehind = 0;  // its files that NEW no longer has
};

// A file of the patch with its size in each old tree.
struct OldSizes {
  std::string name;
  std::vector<uint64_t> sizes;  // per old tree, kNoOldFile where it lacks the file
};
inline constexpr uint64_t kNoOldFile = UINT64_MAX;

struct BuildSummary {
  std::vector<std::string> whole;    // names of the whole-file records, in order
  std::vector<InPlaceFile> inPlace;  // files compared byte by byte that changed, in order
  uint64_t unchanged = 0;
  std::vector<std::string> leftBehind;  // files of an old tree that NEW no longer has
  std::vector<Problem> warnings;
  bool gameIniLeftOut = false;  // NEW's Bin/game.ini was not put in
  uint64_t bytesIn = 0;         // whole files' sizes plus in-place data
  uint64_t bytesStored = 0;     // all payload bytes
  // With several old trees: the payload bytes a patch from the newest old
  // tree alone would take (exact but for a file in place here whose whole
  // image was not made to the end; its in-place bytes are counted).
  uint64_t newestAloneBytes = 0;
  std::vector<OutputSummary> outputs;  // config.txt, then the payloads in id order
  std::vector<OldTreeSummary> trees;   // per old tree, in the order given
  std::vector<OldSizes> oldSizes;      // per file of the patch, in NEW's order
};

// code is qpatch build's exit code (authoring/system/exit_codes.h): EXIT_BUILD_OK,
// _BAD_INPUT, _BAD_OUTPUT, _INTERRUPTED (nothing was moved into the folder)
// or _FAILED_CHECK (what was written fails its own check; nothing was moved),
// or EXIT_USAGE for options no build takes (a block size not IsBlockSize).
struct BuildResult {
  int code = EXIT_BUILD_OK;
  Problem problem;  // names the file at fault; empty with EXIT_BUILD_OK
};

}  // namespace qpatch::authoring

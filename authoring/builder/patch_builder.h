// qpatch build's engine: one or more old game trees and the new one in, a
// patch folder out (config.txt and payload-1601.bin, 1602, ...) that brings
// each old tree to the new one, with a summary of what went where. The same
// trees and options always give the same bytes, whatever the number of
// threads. It drives the name rules (record_names.h), the whole-or-in-place
// choice (whole_or_in_place.h) and the payload writer (payload_writer.h).
// Threading: runs on the calling thread, which also receives every
// progress call; the comparisons and block compression fan out to worker
// threads. Memory: a few blocks and one comparison piece per thread, the
// trial blocks kept for files that go whole (a fixed budget), and each
// file's list of changed runs; never a whole file.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "authoring/builder/lzma_encoder.h"
#include "authoring/builder/record_names.h"
#include "authoring/ship/pack.h"
#include "authoring/system/exit_codes.h"
#include "authoring/system/file_io.h"
#include "authoring/system/jobs.h"
#include "authoring/system/limits.h"

namespace qpatch::authoring {

// The block size a build cuts files into unless told otherwise (any
// IsBlockSize value may be given): the one that makes the smallest patches
// while the installer stays within its memory and its speed, as measured in
// docs/performance.md.
inline constexpr uint32_t kDefaultBlockSize = uint32_t{2} << 20;

struct BuildProgress {
  const char* phase;  // "compare", "compress" or "write"
  uint64_t done;      // bytes of the phase done so far
  uint64_t total;
};

struct BuildOptions {
  std::vector<fs::path> oldRoots;          // at least one
  size_t newestOld = 0;                    // the old tree the cost is told against
  fs::path newRoot;
  fs::path patchDir;                       // outside every tree: PlanBuild refuses one inside
  std::string configText;                  // written as config.txt, as it is
  Jobs jobs{1};
  int level = kDefaultLzmaLevel;           // LZMA preset, 0..kMaxLzmaLevel
  uint32_t blockSize = kDefaultBlockSize;  // IsBlockSize (lzma_encoder.h); else the build is refused
  int64_t mergeGap = -1;                   // below 0: the file's in-place header size
  uint64_t maxPayloadSize = kMaxInstallerPayloadBytes;  // each payload file's most bytes
  uint64_t maxPatchSize = kMaxInstallerPatchBytes;      // config.txt and every payload together
  bool includeGameIni = false;
  bool force = false;                      // replace the patch files of a non-empty folder
  bool allowLongNames = false;             // a name too long under kTypicalRootUnits is a warning
  std::vector<std::string> ignore;         // MatchesGlob patterns, for every tree
  std::function<void(const BuildProgress&)> progress;  // may be empty
  const std::atomic<bool>* interrupted = nullptr;      // may be null; set: stop soon
};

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
  std::vector<std::string> whole;       // names of the whole-file records, in order
  std::vector<InPlaceFile> inPlace;     // files compared byte by byte that changed, in order
  uint64_t unchanged = 0;
  std::vector<std::string> leftBehind;  // files of an old tree that NEW no longer has
  std::vector<Problem> warnings;
  bool gameIniLeftOut = false;          // NEW's Bin/game.ini was not put in
  uint64_t bytesIn = 0;                 // whole files' sizes plus in-place data
  uint64_t bytesStored = 0;             // all payload bytes
  // With several old trees: the payload bytes a patch from the newest old
  // tree alone would take (exact but for a file in place here whose whole
  // image was not made to the end; its in-place bytes are counted).
  uint64_t newestAloneBytes = 0;
  std::vector<OutputSummary> outputs;   // config.txt, then the payloads in id order
  std::vector<OldTreeSummary> trees;    // per old tree, in the order given
  std::vector<OldSizes> oldSizes;       // per file of the patch, in NEW's order
};

// code is qpatch build's exit code (authoring/system/exit_codes.h): EXIT_BUILD_OK,
// _BAD_INPUT, _BAD_OUTPUT, _INTERRUPTED (nothing was moved into the folder)
// or _FAILED_CHECK (what was written fails its own check; nothing was moved),
// or EXIT_USAGE for options no build takes (a block size not IsBlockSize).
struct BuildResult {
  int code = EXIT_BUILD_OK;
  Problem problem;  // names the file at fault; empty with EXIT_BUILD_OK
};

// The refusal of given (a block size as the caller wrote it) as a build's
// block size: kNoSuchBlockSize, with IsBlockSize's range worded.
[[nodiscard]] Problem NoSuchBlockSize(std::string given);

// Builds the patch. The files are written aside with SHA256SUMS, judged
// (authoring/ship/patch_check.h) and moved into the patch folder only once all are
// complete and pass (authoring/ship/patch_output.h): on failure or interruption the
// folder keeps its earlier patch, and a folder the build made is removed.
[[nodiscard]] BuildResult BuildPatch(const BuildOptions& options, BuildSummary& summary);

}  // namespace qpatch::authoring

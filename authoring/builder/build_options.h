// What a build is given: the trees, the output folder, the configuration
// text and the tuning, and what it tells as it goes. Plain values; the
// caller owns them and the build only reads them.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "authoring/builder/lzma_encoder.h"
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
  std::vector<fs::path> oldRoots;  // at least one
  size_t newestOld = 0;            // the old tree the cost is told against
  fs::path newRoot;
  fs::path patchDir;       // outside every tree: PlanBuild refuses one inside
  std::string configText;  // written as config.txt, as it is
  Jobs jobs{1};
  int level = kDefaultLzmaLevel;           // LZMA preset, 0..kMaxLzmaLevel
  uint32_t blockSize = kDefaultBlockSize;  // IsBlockSize (lzma_encoder.h); else the build is refused
  int64_t mergeGap = -1;                   // below 0: the file's in-place header size
  uint64_t maxPayloadSize = kMaxInstallerPayloadBytes;  // each payload file's most bytes
  uint64_t maxPatchSize = kMaxInstallerPatchBytes;      // config.txt and every payload together
  bool includeGameIni = false;
  bool force = false;                                  // replace the patch files of a non-empty folder
  bool allowLongNames = false;                         // a name too long under kTypicalRootUnits is a warning
  std::vector<std::string> ignore;                     // MatchesGlob patterns, for every tree
  std::function<void(const BuildProgress&)> progress;  // may be empty
  const std::atomic<bool>* interrupted = nullptr;      // may be null; set: stop soon
};

}  // namespace qpatch::authoring

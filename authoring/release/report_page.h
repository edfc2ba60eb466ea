// The patch report page: one self-contained HTML file (inline CSS, SVG and
// a small script; no network request, readable without script) drawn from
// the InspectReport that inspect --json prints, plus what only build knows.
// Pure functions over caller-owned values but for WriteReportPage's file;
// any thread.
#pragma once

#include <string>
#include <vector>

#include "authoring/builder/patch_builder.h"
#include "authoring/ship/patch_report.h"
#include "authoring/system/file_io.h"
#include "authoring/system/problem.h"
#include "format/version.h"

namespace qpatch::authoring {

// One old tree of a build.
struct OldTreeFacts {
  std::string root;       // as given on the command line
  PackedVersion version;  // its Bin/game.ini's
};

// What qpatch build adds to the page; absent for qpatch report.
struct BuildFacts {
  const BuildSummary* summary = nullptr;  // the build's, warnings included
  std::vector<OldTreeFacts> oldTrees;     // in the order given
  std::string newRoot;
};

struct ReportPageInput {
  std::string path;  // the patch folder or installer read, for the title
  const InspectReport* report = nullptr;
  const BuildFacts* build = nullptr;  // null: only what the patch tells
};

// At most this many rows of the table of files; the smallest beyond it
// share one row that says how many it holds.
inline constexpr size_t kMaxFileRows = 2000;
// At most this many files in place get a strip of their runs, largest first.
inline constexpr size_t kMaxRunStrips = 300;

// The shifted-content hint's offset for a file in place: the first run's
// offset from which the runs cover at least 80 % of the rest of the file
// (which is at least 64 KiB and a tenth of it); false when there is none.
[[nodiscard]] bool ShiftedFrom(const FileReport& file, uint64_t fileSize, uint64_t& offset);

// The page's text.
[[nodiscard]] std::string MakeReportPage(const ReportPageInput& input);

// Writes MakeReportPage(input) to `to` through a temporary file beside it,
// renamed into place: whole or absent. kNotWritten when it cannot be.
[[nodiscard]] Problem WriteReportPage(const fs::path& to, const ReportPageInput& input);

}  // namespace qpatch::authoring

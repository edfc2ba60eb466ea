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

#include <string>

#include "authoring/builder/build_options.h"
#include "authoring/builder/build_summary.h"

namespace qpatch::authoring {

// The refusal of given (a block size as the caller wrote it) as a build's
// block size: kNoSuchBlockSize, with IsBlockSize's range worded.
[[nodiscard]] Problem NoSuchBlockSize(std::string given);

// Builds the patch. The files are written aside with SHA256SUMS, judged
// (authoring/ship/patch_check.h) and moved into the patch folder only once all are
// complete and pass (authoring/ship/patch_output.h): on failure or interruption the
// folder keeps its earlier patch, and a folder the build made is removed.
[[nodiscard]] BuildResult BuildPatch(const BuildOptions& options, BuildSummary& summary);

}  // namespace qpatch::authoring

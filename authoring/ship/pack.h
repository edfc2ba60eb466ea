// Packing: a patch folder stamped into a copy of the installer stub as its
// "QPATCH" resources, after checking that the installer could install from
// it; and unpacking it again, each reading its patch through
// authoring/ship/patch_source.h. Results are values the caller owns. Called
// from one thread; the judge and the writer of
// authoring/ship/resource_writer.h run jobs on the work pool.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "authoring/ship/patch_check.h"
#include "authoring/ship/resource_writer.h"
#include "authoring/system/limits.h"
#include "authoring/system/platform.h"
#include "format/patch_folder.h"
#include "pe/image_checksum.h"
#include "pe/image_file.h"

namespace qpatch::authoring {

// The stub's file name; the default stub is looked for beside qpatch.
inline constexpr const char* kStubName = "qpatch-stub.exe";

// Why a pack did not happen; each maps to one exit code of qpatch pack.
enum class PackFault {
  kNone,
  kUnreadable,       // the stub or the patch folder cannot be read, or out cannot be written
  kWouldNotInstall,  // the installer could not install from the patch (PackRequest::check)
  kBadOutput,        // out is a folder, lies inside the patch folder, is the stub, or is a file
                     // other than an installer (OpenInstaller) while force is not set; or
                     // another qpatch is writing it (authoring/system/output_lock.h)
};

struct PackRequest {
  std::filesystem::path patchDir;
  std::filesystem::path stub;
  std::filesystem::path out;
  bool check = true;  // false: what the check finds is only warned about, and the checksum is not stamped
  bool force = false; // replace a file at out that is not an installer pack made
  bool outLocked = false;  // the caller holds out's OutputLock; else PackInstaller takes it
  Jobs threads{};          // the judge's decoders and the checksum's threads
};

struct PackResult {
  PackFault fault = PackFault::kNone;
  Problem problem;                   // names the file at fault; empty with kNone and kWouldNotInstall
  std::vector<Problem> problems;     // with kWouldNotInstall: what the installer could not install from
  std::vector<Problem> warnings;     // no SHA256SUMS; and with check off, the problems
  uint64_t size = 0;                  // the installer's bytes, with kNone
  std::string sha256;                 // and its digest, as hex
};

// Writes request.out: a copy of the stub whose "QPATCH" resources are
// replaced by patchDir's config.txt (2000) and payload-1601.bin,
// payload-1602.bin, ... (1601, 1602, ...), as OpenPatchFolder reads them and
// under the type, ids and language of format/patch_folder.h; every other
// resource is kept byte for byte, and the image checksum is stamped (with
// check only: unchecked, it stays 0, so it never vouches for bytes no judge
// passed). First
// the output is checked (CheckPackOutput) and, with check, the patch is
// judged (JudgePatch); each payload's digest is taken as it is copied and
// compared with SHA256SUMS before the installer is put in place. A folder
// without SHA256SUMS is warned about, and every block of its images is
// decoded before anything is written. The output is written beside out
// and renamed into place (a file already at out is removed just before), so
// a failure leaves no half-written installer. While it writes, it holds
// out's lock (unless outLocked), taken before anything else is checked.
[[nodiscard]] PackResult PackInstaller(const PackRequest& request);

// The checks of PackInstaller that need no patch folder, for qpatch build
// to make before it builds: the stub reads as one (kUnreadable), and out is
// no folder, does not lie inside patchDir, is not the stub and, unless
// force, is missing or an installer that carries a patch (kBadOutput): a
// game file or a document given by mistake is never replaced.
[[nodiscard]] PackResult CheckPackOutput(const PackRequest& request);

// What UnpackInstaller did.
struct UnpackResult {
  Problem problem;                // empty on success
  std::vector<Problem> warnings;  // what the installer could not install from, and the checksum
  std::vector<std::pair<std::string, uint64_t>> written;  // the files written, with their sizes
};

// Writes the patch folder that installer carries (OpenInstaller) back
// out to patchDir through PatchOutput (force as there), so that the folder
// holds the whole patch or its earlier one, byte for byte: config.txt and
// payload-1601.bin, ..., with SHA256SUMS of them when the image checksum
// matches and the judge (every block decoded) finds nothing, so that a
// damaged installer's bytes are never vouched for. Refused when installer
// is a folder, when there is no configuration or no payload 1601; whatever
// else the judge finds is warned about; and refused at once, with
// kOutputLocked, when another qpatch is writing patchDir.
[[nodiscard]] UnpackResult UnpackInstaller(const std::filesystem::path& installer,
                                           const std::filesystem::path& patchDir, bool force);

// The stub beside the running program.
std::filesystem::path DefaultStub();

}  // namespace qpatch::authoring

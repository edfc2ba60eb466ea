// Packing: a patch folder stamped into a copy of the installer stub as its
// "QPATCH" resources, after checking that the installer could install from
// it; and unpacking it again. Called from one thread; the writer of
// tools/pe_resources.h runs threads of its own.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tools/pe_resources.h"

namespace qpatch::tools {

// The stub's file name; the default stub is looked for beside qpatch.
inline constexpr const char* kStubName = "qpatch-stub.exe";

// Why a pack did not happen; each maps to one exit code of qpatch pack.
enum class PackFault {
  kNone,
  kUnreadable,       // the stub or the patch folder cannot be read, or out cannot be written
  kWouldNotInstall,  // the installer could not install from the patch (PackRequest::check)
  kBadOutput,        // out is a folder, lies inside the patch folder, is the stub, or is a file
                     // other than an installer (ReadCarriedPatch) while force is not set
};

struct PackRequest {
  std::filesystem::path patchDir;
  std::filesystem::path stub;
  std::filesystem::path out;
  bool check = true;  // false: what the check finds is only warned about
  bool force = false; // replace a file at out that is not an installer pack made
};

struct PackResult {
  PackFault fault = PackFault::kNone;
  std::string error;                  // names the file at fault; empty with kNone
  std::vector<std::string> warnings;  // what the check found when it was off
  uint64_t size = 0;                  // the installer's bytes, with kNone
  std::string sha256;                 // and its digest, as hex
};

// Writes request.out: a copy of the stub whose "QPATCH" resources are
// replaced by patchDir's config.txt (2000) and payload-1601.bin,
// payload-1602.bin, ... (1601, 1602, ...), as ReadPatchFolder reads them and
// under the type, ids and language of format/patch_folder.h; every other
// resource is kept byte for byte, and the image checksum is stamped. First
// the output is checked (CheckPackOutput) and, with check, the configuration
// and every payload (tools/patch_check.h). The output is written beside out
// and renamed into place (a file already at out is removed just before), so
// a failure leaves no half-written installer.
[[nodiscard]] PackResult PackInstaller(const PackRequest& request);

// The checks of PackInstaller that need no patch folder, for qpatch build
// to make before it builds: the stub reads as one (kUnreadable), and out is
// no folder, does not lie inside patchDir, is not the stub and, unless
// force, is missing or an installer that carries a patch (kBadOutput): a
// game file or a document given by mistake is never replaced.
[[nodiscard]] PackResult CheckPackOutput(const PackRequest& request);

// The patch an installer carries, found as the installer finds it: "QPATCH"
// 2000 and 1601, 1602, ... up to the first missing id, in the language of
// format/patch_folder.h.
struct CarriedPatch {
  pe::Stub image;  // the whole file; the spans below point into image.image
  bool hasConfig = false;
  std::span<const uint8_t> config;                 // when hasConfig
  std::vector<std::span<const uint8_t>> payloads;  // [i] is id 1601 + i
  std::vector<std::string> stray;  // "QPATCH" resources the installer never reads, described
};

// Reads installer's patch; any image whose resources read, signed ones
// included. An empty string on success (out set, hasConfig and payloads as
// found); otherwise why installer cannot be read as an image, or that it
// carries no "QPATCH" resource at all (a stub).
[[nodiscard]] std::string ReadCarriedPatch(const std::filesystem::path& installer,
                                           CarriedPatch& out);

// Writes the patch folder that installer carries (ReadCarriedPatch) back
// out to patchDir through PatchOutput (force as there), so that the folder
// holds the whole patch or its earlier one, byte for byte: config.txt and
// payload-1601.bin, ... Refused when there is no
// configuration or no payload 1601. An empty string on success, otherwise
// the message.
[[nodiscard]] std::string UnpackInstaller(const std::filesystem::path& installer,
                                          const std::filesystem::path& patchDir, bool force);

// The stub beside the running program.
std::filesystem::path DefaultStub();

}  // namespace qpatch::tools

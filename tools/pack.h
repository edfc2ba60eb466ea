// Packing: a patch folder stamped into a copy of the installer stub as its
// "QPATCH" resources, and unpacking it again. One thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace qpatch::tools {

// The stub's file name; the default stub is looked for beside qpatch.
inline constexpr const char* kStubName = "qpatch-stub.exe";

// Writes out: a copy of stub whose "QPATCH" resources are replaced by
// patchDir's config.txt (2000) and payload-1601.bin, payload-1602.bin, ...
// (1601, 1602, ...), as ReadPatchFolder reads them and under the type, ids
// and language of format/patch_folder.h; every other resource is kept byte
// for byte, and the image checksum is stamped. The output is written beside
// out and renamed into place (a file already at out is removed just
// before), so a failure leaves no half-written installer. An empty string on
// success, otherwise the message to show.
[[nodiscard]] std::string PackInstaller(const std::filesystem::path& patchDir,
                                        const std::filesystem::path& stub,
                                        const std::filesystem::path& out);

// Writes the patch folder that installer carries back out to patchDir, as
// PreparePatchFolder leaves it (force as there): config.txt from "QPATCH"
// 2000 and payload-1601.bin, ... from 1601, ... up to the first id missing,
// each in language 2048, byte for byte. Any installer whose resources read,
// signed ones included. An empty string on success, otherwise the message.
[[nodiscard]] std::string UnpackInstaller(const std::filesystem::path& installer,
                                          const std::filesystem::path& patchDir, bool force);

// The stub beside the running program.
std::filesystem::path DefaultStub();

}  // namespace qpatch::tools

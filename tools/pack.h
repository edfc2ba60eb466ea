// Packing: a patch folder stamped into a copy of the installer stub as its
// "QPATCH" resources. One thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace qpatch::tools {

// Where an installer carries its patch: resources of the named type "QPATCH",
// the configuration as kConfigId and the payloads from kFirstPayloadId on,
// all in language kNeutralLanguage.
inline constexpr std::u16string_view kPatchType = u"QPATCH";
inline constexpr uint16_t kConfigId = 2000;
inline constexpr uint16_t kNeutralLanguage = 0x0800;  // LANG_NEUTRAL, SUBLANG_SYS_DEFAULT

// The stub's file name; the default stub is looked for beside qpatch.
inline constexpr const char* kStubName = "qpatch-stub.exe";

// Writes out: a copy of stub whose "QPATCH" resources are replaced by
// patchDir's config.txt (2000) and payload-1601.bin, payload-1602.bin, ...
// (1601, 1602, ..., consecutive), all in language 2048; every other
// resource is kept byte for byte. The output is written beside out and
// renamed into place, so a failure leaves no half-written installer. An empty
// string on success, otherwise the message to show.
[[nodiscard]] std::string PackInstaller(const std::filesystem::path& patchDir,
                                        const std::filesystem::path& stub,
                                        const std::filesystem::path& out);

// The stub beside the running program.
std::filesystem::path DefaultStub();

}  // namespace qpatch::tools

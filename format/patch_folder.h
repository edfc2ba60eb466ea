// How a patch is named, as files and as resources: a patch folder holds
// config.txt and payload-1601.bin, payload-1602.bin, ...; an installer holds
// the same bytes as "QPATCH" resources 2000 and 1601, 1602, ..., in the
// neutral language. ReadPatchFolder is the one reader of a patch folder.
// Pure but for the folder listing; any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace qpatch {

// The installer's resources: type, ids and language.
inline constexpr char16_t kPatchResourceType[] = u"QPATCH";
inline constexpr uint16_t kConfigResourceId = 2000;
inline constexpr uint16_t kFirstPayloadId = 1601;  // then 1602, 1603, ... without gaps
inline constexpr uint16_t kLastPayloadId = 0xFFFF;  // resource ids are 16-bit
inline constexpr uint16_t kPatchResourceLanguage = 0x0800;  // neutral, system default

// The patch folder's files.
inline constexpr const char* kConfigFileName = "config.txt";
// The SHA-256 of config.txt and of every payload, as `sha256sum` writes
// them, so that `sha256sum -c SHA256SUMS` in the folder checks them and
// pack can tell a payload changed since the build from one it wrote.
inline constexpr const char* kDigestFileName = "SHA256SUMS";

// "payload-<id>.bin", the id in decimal without leading zeros.
std::string PayloadFileName(uint32_t id);

enum class PatchFileKind {
  kOther,      // not part of the patch
  kConfig,     // config.txt
  kDigests,    // SHA256SUMS
  kPayload,    // payload-<id>.bin exactly as PayloadFileName writes it, id 1601..65535
  kLookAlike,  // "payload-*.bin" otherwise: payload-01602.bin, payload-1600.bin, payload-x.bin
};

struct PatchFileName {
  PatchFileKind kind = PatchFileKind::kOther;
  uint32_t id = 0;  // the payload's id with kPayload, else 0
};

// What a file name in a patch folder stands for.
PatchFileName ClassifyPatchFileName(std::string_view name);

struct PatchFolder {
  std::filesystem::path config;                 // dir / config.txt
  std::vector<std::filesystem::path> payloads;  // ids 1601, 1602, ... in order
  std::filesystem::path digests;                // dir / SHA256SUMS; empty when there is none
};

// One line of the digest file: 64 lower-case hex digits, two spaces, the
// file's name.
struct FileDigest {
  std::string sha256;
  std::string name;
};

// The digest file's text: one line per digest, LF after each.
std::string MakeDigestText(const std::vector<FileDigest>& digests);

// Reads the digest file's text as sha256sum -c reads it (a "*" before the
// name, binary mode, is taken too; hex in either case, kept lower-case). An
// empty string on success; otherwise which line does not read.
[[nodiscard]] std::string ParseDigestText(const std::string& text, std::vector<FileDigest>& out);

// Reads dir as a patch folder. An empty string on success (out set);
// otherwise the message, naming the file at fault: dir cannot be listed;
// config.txt is missing or not a file; there is no payload-1601.bin; a
// payload is not a file; a payload follows a gap (the installer stops at
// the first missing id and would never reach it); or a name looks like a
// payload but is not one (payload-01602.bin), which is refused rather than
// left out, so that no file is silently not shipped. Other names are not
// part of the patch and are left alone. SHA256SUMS, when there, must be a
// file; a folder without one (made by hand) still reads.
[[nodiscard]] std::string ReadPatchFolder(const std::filesystem::path& dir, PatchFolder& out);

}  // namespace qpatch

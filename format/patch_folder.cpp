/*
 * Builds and recognises the file names of a patch folder, lists such a folder, and writes and
 * reads its digest text. ReadPatchFolder classifies each name as the listing yields it and returns
 * at the first entry it refuses. What depends on the whole listing, that the configuration is
 * there and the payload ids have no gap, is checked only after the loop. Both readers report
 * failure as a message and success as an empty string, and may leave their output partly filled on
 * failure.
 */
#include "format/patch_folder.h"

#include <algorithm>
#include <cctype>
#include <system_error>

#include "format/utf16.h"

namespace qpatch {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kPayloadPrefix = "payload-";
constexpr std::string_view kPayloadSuffix = ".bin";

}  // namespace

std::string PayloadFileName(uint32_t id) {
  return std::string(kPayloadPrefix) + std::to_string(id) + std::string(kPayloadSuffix);
}

PatchFileName ClassifyPatchFileName(std::string_view name) {
  if (name == kConfigFileName) return {PatchFileKind::kConfig, 0};
  if (name == kDigestFileName) return {PatchFileKind::kDigests, 0};
  if (!name.starts_with(kPayloadPrefix) || !name.ends_with(kPayloadSuffix)) return {};
  // The prefix holds no "." and so cannot overlap the suffix, which keeps this length from going
  // below zero: "payload-.bin" gives an empty run of digits.
  const std::string_view digits =
      name.substr(kPayloadPrefix.size(), name.size() - kPayloadPrefix.size() - kPayloadSuffix.size());
  // Five digits at most: anything longer is above the largest id anyway.
  if (digits.empty() || digits.size() > 5 || digits.front() == '0' ||
      digits.find_first_not_of("0123456789") != std::string_view::npos) {
    return {PatchFileKind::kLookAlike, 0};
  }
  uint32_t id = 0;
  // Five digits reach at most 99999, so the sum cannot overflow; the range test that follows turns
  // away values such as 1600 or 70000.
  for (const char c : digits) id = id * 10 + static_cast<uint32_t>(c - '0');
  if (id < kFirstPayloadId || id > kLastPayloadId) return {PatchFileKind::kLookAlike, 0};
  return {PatchFileKind::kPayload, id};
}

std::string ReadPatchFolder(const fs::path& dir, PatchFolder& out) {
  std::error_code error;
  std::vector<uint32_t> ids;
  bool hasConfig = false;
  bool hasDigests = false;
  // Stepped with an error code: the range-for's ++ throws when the listing
  // fails part-way.
  std::error_code listing;
  for (fs::directory_iterator it(dir, listing), end; !listing && it != end; it.increment(listing)) {
    const fs::directory_entry& entry = *it;
    const std::string name = PathToUtf8(entry.path().filename());
    const PatchFileName file = ClassifyPatchFileName(name);
    switch (file.kind) {
      case PatchFileKind::kOther:
        break;
      case PatchFileKind::kConfig:
        hasConfig = true;
        break;
      case PatchFileKind::kDigests:
        if (!entry.is_regular_file(error)) return PathToUtf8(entry.path()) + ": not a file";
        hasDigests = true;
        break;
      case PatchFileKind::kPayload:
        if (!entry.is_regular_file(error)) return PathToUtf8(entry.path()) + ": a payload must be a file";
        ids.push_back(file.id);
        break;
      case PatchFileKind::kLookAlike:
        return PathToUtf8(entry.path()) + ": not a payload name; payloads are named " +
               PayloadFileName(kFirstPayloadId) + ", " + PayloadFileName(kFirstPayloadId + 1) +
               ", ... (ids up to " + std::to_string(kLastPayloadId) + ")";
    }
  }
  // A folder that cannot be opened skips the loop, and a listing that breaks off ends it early.
  // Only this code tells either from a complete listing, so it is tested before anything is called
  // missing.
  if (listing) error = listing;
  if (error) return PathToUtf8(dir) + ": cannot be listed (" + error.message() + ")";
  const fs::path config = dir / kConfigFileName;
  if (!hasConfig) return PathToUtf8(config) + " is missing";
  if (!fs::is_regular_file(config, error)) return PathToUtf8(config) + ": not a file";
  // The listing comes in no particular order. No id can occur twice, since the classifier accepts
  // just one spelling of each, so after sorting the ids strictly increase.
  std::sort(ids.begin(), ids.end());
  if (ids.empty() || ids.front() != kFirstPayloadId) {
    return PathToUtf8(dir / PayloadFileName(kFirstPayloadId)) +
           " is missing (the installer would have nothing to install)";
  }
  out.config = config;
  out.digests = hasDigests ? dir / kDigestFileName : fs::path();
  out.payloads.clear();
  for (size_t i = 0; i < ids.size(); ++i) {
    const fs::path path = dir / PayloadFileName(ids[i]);
    // With ids 1601 and 1603, position 1 expects 1602, so payload-1603.bin is the file named in
    // the message.
    if (ids[i] != kFirstPayloadId + i) {
      return PathToUtf8(path) + ": the payloads must run from " + PayloadFileName(kFirstPayloadId) +
             " without gaps; the installer would never reach this one";
    }
    out.payloads.push_back(path);
  }
  return "";
}

std::string MakeDigestText(const std::vector<FileDigest>& digests) {
  std::string text;
  for (const FileDigest& d : digests) text += d.sha256 + "  " + d.name + "\n";
  return text;
}

std::string ParseDigestText(const std::string& text, std::vector<FileDigest>& out) {
  out.clear();
  size_t number = 0;
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + at, end - at);
    // For a last line without LF this is one past the size, which still ends the loop.
    at = end + 1;
    // Counted before blank lines are skipped, so the number in a message matches the line in the
    // file.
    ++number;
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty()) continue;
    const auto refused = [&] {
      return std::string(kDigestFileName) + " line " + std::to_string(number) +
             " is not a SHA-256 line (64 hex digits, two spaces, a name)";
    };
    // 67 is 64 digits, two separator characters and at least one character of name. The length is
    // tested first because the indexing after it relies on it.
    if (line.size() < 67 || line[64] != ' ' || (line[65] != ' ' && line[65] != '*')) return refused();
    FileDigest digest;
    for (const char c : line.substr(0, 64)) {
      // The cast matters: isxdigit and tolower are undefined for negative values, which a plain
      // char can hold for bytes above 127.
      if (!std::isxdigit(static_cast<unsigned char>(c))) return refused();
      digest.sha256 += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    // The name is everything from position 66 on, with any spaces in it kept.
    digest.name = std::string(line.substr(66));
    out.push_back(std::move(digest));
  }
  return "";
}

}  // namespace qpatch

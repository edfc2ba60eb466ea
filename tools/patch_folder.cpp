/*
 * Finds the payload files of a patch folder by turning each file name into an id and checking the
 * sorted ids for gaps. The paths handed out are rebuilt from the ids, which works because a name
 * counts only if PayloadFileName gives back the same one.
 */
#include "tools/patch_folder.h"

#include <algorithm>
#include <system_error>

namespace qpatch::tools {
namespace {

// The id of a payload file's name, or 0 for any other name. Five digits at
// most: a resource id is 16-bit.
uint32_t PayloadId(const std::string& name) {
  constexpr std::string_view kPrefix = "payload-", kSuffix = ".bin";
  if (!name.starts_with(kPrefix) || !name.ends_with(kSuffix)) return 0;
  const std::string digits = name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size());
  if (digits.empty() || digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos) {
    return 0;
  }
  const auto id = static_cast<uint32_t>(std::stoul(digits));
  // Writing the id back rejects leading zeros: "payload-01601.bin" parses to 1601, which gives
  // "payload-1601.bin", so it returns 0.
  return name == PayloadFileName(id) ? id : 0;
}

}  // namespace

std::string PayloadFileName(uint32_t id) { return "payload-" + std::to_string(id) + ".bin"; }

std::string ListPayloads(const fs::path& dir, std::vector<fs::path>& out) {
  std::error_code error;
  std::vector<uint32_t> ids;
  for (const fs::directory_entry& entry : fs::directory_iterator(dir, error)) {
    if (const uint32_t id = PayloadId(PathToUtf8(entry.path().filename())); id != 0) ids.push_back(id);
  }
  if (error) return PathToUtf8(dir) + ": cannot be listed (" + error.message() + ")";
  // Directory order is unspecified, and the gap check below relies on ascending ids.
  std::sort(ids.begin(), ids.end());
  if (ids.empty() || ids.front() != kFirstPayloadId) {
    return PathToUtf8(dir) + ": no " + PayloadFileName(kFirstPayloadId) +
           " (the installer would have nothing to install)";
  }
  out.clear();
  for (size_t i = 0; i < ids.size(); ++i) {
    const fs::path path = dir / PayloadFileName(ids[i]);
    // With ids 1601, 1602 and 1604, i = 2 expects 1603, so 1604 is reported; out then holds the
    // two paths before the gap.
    if (ids[i] != kFirstPayloadId + i || ids[i] > 0xFFFF) {
      return PathToUtf8(path) + ": the payloads must run from " + PayloadFileName(kFirstPayloadId) +
             " without gaps; the installer would never reach this one";
    }
    out.push_back(path);
  }
  return "";
}

}  // namespace qpatch::tools

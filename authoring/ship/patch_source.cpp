/*
 * Opens a patch folder or an installer into one PatchSource, so that later steps see the same
 * configuration text, payload spans and stray list whichever it was. The payload spans point into
 * mappings that the PatchSource owns, and must not outlive it. After opening, SumChecksum stores
 * an installer's checksum, and Request then turns the source into what the judge reads, deciding
 * from that checksum or the folder's digests whether blocks are decoded.
 */
#include "authoring/ship/patch_source.h"

#include <map>
#include <system_error>
#include <utility>

#include "authoring/system/file_io.h"
#include "authoring/system/limits.h"

namespace qpatch::authoring {
namespace {

// Folder read failures are the folder reader's words, naming their file.
Problem FolderUnreadable(std::string why) {
  return Problem(ProblemCode::kPatchFolderUnreadable, Side::kNone, {}, std::move(why));
}

// The patch in out.layout, an image read from out.image: whether it is
// there, and what it is. Empty, or why it is not there.
std::string FindCarriedPatch(PatchSource& out) {
  std::map<uint32_t, std::span<const uint8_t>> carried;
  for (const pe::Resource& r : out.layout.resources) {
    if (!r.type.named || r.type.name != kPatchResourceType) continue;
    const std::string what =
        "\"QPATCH\" " + (r.name.named ? std::string("(a name)") : std::to_string(r.name.id));
    // The installer reads its resources by number in one language, so a named one or one in
    // another language is set aside as stray.
    if (r.name.named || r.language != kPatchResourceLanguage) {
      out.stray.push_back(what + " in language " + std::to_string(r.language));
    } else {
      // emplace keeps the first resource of a repeated id. subspan checks no bounds, so the
      // layout's offset and size must lie inside the image.
      carried.emplace(r.name.id, out.image.subspan(r.stubOffset, r.size));
    }
  }
  // Stray resources alone are no failure here: the source opens, and the judge gets to report
  // them.
  if (carried.empty() && out.stray.empty()) return "carries no patch (no \"QPATCH\" resource: a stub?)";
  if (const auto config = carried.find(kConfigResourceId); config != carried.end()) {
    out.hasConfig = true;
    // The configuration is copied into a string, while the payloads stay views of the image.
    out.config.assign(reinterpret_cast<const char*>(config->second.data()), config->second.size());
    carried.erase(config);
  }
  // Payloads count up to the first gap. With 1601, 1602 and 1604 carried, the first two become
  // payloads and 1604 is left over as stray below.
  for (uint32_t id = kFirstPayloadId; carried.contains(id); ++id) {
    out.payloads.push_back(carried[id]);
    carried.erase(id);
  }
  for (const auto& [id, bytes] : carried) out.stray.push_back("\"QPATCH\" " + std::to_string(id));
  return {};
}

}  // namespace

std::span<const uint8_t> PatchSource::ConfigBytes() const {
  return {reinterpret_cast<const uint8_t*>(config.data()), config.size()};
}

std::string PatchSource::PayloadLabel(size_t i) const {
  // OpenPatchFolder adds one span per folder path in the same order, so index i names the same
  // payload in both lists.
  if (!installer) return PathToUtf8(folder.payloads[i]);
  return PayloadFileName(static_cast<uint32_t>(kFirstPayloadId + i));
}

pe::ImageChecksum PatchSource::SumChecksum() {
  // Stored as well as returned, because Request reads the member; a folder's checksum stays as it
  // was.
  if (installer) checksum = pe::ReadImageChecksum(image, pe::ReleaseMappedPages);
  return checksum;
}

JudgeRequest PatchSource::Request(SourceReading reading) const {
  JudgeRequest request;
  // The request views this object's configuration and payload bytes, so the source must stay alive
  // and unchanged while it is judged. No value means no configuration at all, as distinct from an
  // empty one.
  if (hasConfig) request.config = ConfigBytes();
  request.payloads = payloads;
  request.stray = stray;
  request.digests = digests;
  request.digestsExpected = !installer;
  // Nothing vouches for these bytes unless the folder's digests or a
  // stamped checksum that matches do, so that every block is decoded.
  request.decodeBlocks = JudgeDecodesBlocks({.installer = installer,
                                             .digests = digests.has_value(),
                                             .checksum = checksum.state,
                                             .everyBlock = reading.everyBlock,
                                             .installs = reading.installs});
  // The payloads are mappings of files that nothing writes.
  request.doneWith = pe::ReleaseMappedPages;
  return request;
}

Problem OpenPatchFolder(const fs::path& dir, PatchSource& out) {
  // Clears whatever an earlier opening left. A failure further down can leave out partly filled,
  // so it is for use only when no problem is returned.
  out = PatchSource{};
  if (std::string error = ReadPatchFolder(dir, out.folder); !error.empty())
    return FolderUnreadable(std::move(error));
  const std::string config = PathToUtf8(out.folder.config);
  if (!ReadWholeFile(out.folder.config, out.config)) return FolderUnreadable(config + ": cannot be read");
  if (out.config.size() > kMaxInstallerPayloadBytes) return FolderUnreadable(config + ": too large");
  out.hasConfig = true;
  // A folder without a digest file still opens; digests then stays without a value.
  if (!out.folder.digests.empty()) {
    std::string text;
    if (!ReadWholeFile(out.folder.digests, text)) {
      return FolderUnreadable(PathToUtf8(out.folder.digests) + ": cannot be read");
    }
    out.digests = std::move(text);
  }
  for (const fs::path& payload : out.folder.payloads) {
    // Each file sits behind its own pointer, so growing payloadFiles does not move the object
    // whose bytes the span views.
    auto file = std::make_unique<PayloadFile>();
    const std::string path = PathToUtf8(payload);
    if (std::string e = file->Open(path); !e.empty()) return FolderUnreadable(path + ": " + e);
    out.payloads.emplace_back(file->data(), file->size());
    out.payloadFiles.push_back(std::move(file));
  }
  return {};
}

Problem OpenInstaller(const fs::path& file, PatchSource& out) {
  out = PatchSource{};
  out.installer = true;
  std::error_code ec;
  if (fs::is_directory(file, ec))
    return Problem(ProblemCode::kInstallerIsFolder, Side::kNone, PathToUtf8(file));
  // Mapped, not read: the passes over it let its pages go as they go.
  out.mapped = std::make_unique<pe::MappedFile>();
  std::string why = pe::MapImage(file, *out.mapped, out.layout);
  if (why.empty()) {
    // Must be set before the search, which cuts the payload spans out of it.
    out.image = out.mapped->bytes();
    why = FindCarriedPatch(out);
  }
  if (why.empty()) return {};
  return Problem(ProblemCode::kInstallerUnreadable, Side::kNone, PathToUtf8(file), std::move(why));
}

Problem OpenPatchSource(const fs::path& path, PatchSource& out) {
  std::error_code ec;
  // is_directory gives false for a path that is missing or cannot be queried, so such a path goes
  // to OpenInstaller and is reported as an unreadable installer.
  return fs::is_directory(path, ec) ? OpenPatchFolder(path, out) : OpenInstaller(path, out);
}

Problem OpenPayloadFile(const std::string& path, PayloadFile& file) {
  if (std::string error = file.Open(path); !error.empty()) {
    return Problem(ProblemCode::kPayloadUnopened, Side::kNone, path, std::move(error));
  }
  // This turns away just what is plainly something else; a damaged payload still opens, for the
  // caller to judge.
  if (std::string what = NotAPayload({file.data(), file.size()}); !what.empty()) {
    return Problem(ProblemCode::kNotAPayloadFile, Side::kNone, path, std::move(what));
  }
  return {};
}

}  // namespace qpatch::authoring

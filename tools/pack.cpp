#include "tools/pack.h"

#include <map>
#include <system_error>
#include <vector>

#include "format/patch_folder.h"
#include "tools/file_io.h"
#include "tools/pe_resources.h"
#include "tools/platform.h"

namespace qpatch::tools {
namespace {

std::string AddFile(std::vector<pe::Resource>& resources, const fs::path& file, uint16_t id) {
  std::error_code ec;
  const uintmax_t size = fs::file_size(file, ec);
  if (ec) return PathToUtf8(file) + ": " + ec.message();
  if (size > 0x7FFF0000) return PathToUtf8(file) + ": too large for an installer";
  pe::Resource r;
  r.type = pe::ResourceKey::Name(std::u16string(kPatchResourceType));
  r.name = pe::ResourceKey::Id(id);
  r.language = kPatchResourceLanguage;
  r.size = static_cast<uint32_t>(size);
  r.file = file;
  resources.push_back(std::move(r));
  return {};
}

}  // namespace

std::string PackInstaller(const fs::path& patchDir, const fs::path& stubPath, const fs::path& out) {
  pe::Stub stub;
  if (std::string error = pe::ReadStub(stubPath, stub); !error.empty()) {
    return PathToUtf8(stubPath) + ": " + error;
  }
  std::vector<pe::Resource> resources;
  for (pe::Resource& r : stub.resources) {
    if (!(r.type.named && r.type.name == kPatchResourceType)) resources.push_back(std::move(r));
  }

  PatchFolder folder;
  if (std::string error = ReadPatchFolder(patchDir, folder); !error.empty()) return error;
  if (std::string error = AddFile(resources, folder.config, kConfigResourceId); !error.empty()) {
    return error;
  }
  for (size_t i = 0; i < folder.payloads.size(); ++i) {
    const auto id = static_cast<uint16_t>(kFirstPayloadId + i);
    if (std::string error = AddFile(resources, folder.payloads[i], id); !error.empty()) return error;
  }

  fs::path temporary = out;
  temporary += ".part";
  if (std::string error = pe::WriteWithResources(stub, std::move(resources), temporary);
      !error.empty()) {
    std::error_code ignored;
    fs::remove(temporary, ignored);
    return error;
  }
  // An old installer goes first: renamed over, ext4 would write the new
  // one's blocks out before the rename returns, which costs as much again
  // as the copy of the payload. Either way out is never half written.
  std::error_code ec;
  if (fs::is_regular_file(fs::symlink_status(out, ec))) fs::remove(out, ec);
  fs::rename(temporary, out, ec);
  if (ec) {
    fs::remove(temporary, ec);
    return "cannot write " + PathToUtf8(out) + ": " + ec.message();
  }
  return {};
}

std::string ReadCarriedPatch(const fs::path& installer, CarriedPatch& out) {
  out = CarriedPatch{};
  if (std::string error = pe::ReadImage(installer, out.image); !error.empty()) return error;
  std::map<uint32_t, std::span<const uint8_t>> carried;
  for (const pe::Resource& r : out.image.resources) {
    if (!r.type.named || r.type.name != kPatchResourceType) continue;
    const std::string what =
        "\"QPATCH\" " + (r.name.named ? std::string("(a name)") : std::to_string(r.name.id));
    if (r.name.named || r.language != kPatchResourceLanguage) {
      out.stray.push_back(what + " in language " + std::to_string(r.language));
    } else {
      carried.emplace(r.name.id, std::span<const uint8_t>(out.image.image.data() + r.stubOffset, r.size));
    }
  }
  if (carried.empty() && out.stray.empty()) return "carries no patch (no \"QPATCH\" resource: a stub?)";
  if (const auto config = carried.find(kConfigResourceId); config != carried.end()) {
    out.hasConfig = true;
    out.config = config->second;
    carried.erase(config);
  }
  for (uint32_t id = kFirstPayloadId; carried.contains(id); ++id) {
    out.payloads.push_back(carried[id]);
    carried.erase(id);
  }
  for (const auto& [id, bytes] : carried) out.stray.push_back("\"QPATCH\" " + std::to_string(id));
  return {};
}

std::string UnpackInstaller(const fs::path& installer, const fs::path& patchDir, bool force) {
  CarriedPatch patch;
  if (std::string error = ReadCarriedPatch(installer, patch); !error.empty()) {
    return PathToUtf8(installer) + ": " + error;
  }
  if (!patch.hasConfig) {
    return PathToUtf8(installer) + ": carries no patch (no \"QPATCH\" " +
           std::to_string(kConfigResourceId) + ")";
  }
  if (patch.payloads.empty()) {
    return PathToUtf8(installer) + ": carries no payload (no \"QPATCH\" " +
           std::to_string(kFirstPayloadId) + ")";
  }
  std::vector<std::pair<std::string, std::span<const uint8_t>>> files{{kConfigFileName, patch.config}};
  for (size_t i = 0; i < patch.payloads.size(); ++i) {
    files.emplace_back(PayloadFileName(static_cast<uint32_t>(kFirstPayloadId + i)), patch.payloads[i]);
  }
  if (std::string error = PreparePatchFolder(patchDir, force); !error.empty()) return error;
  for (const auto& [name, bytes] : files) {
    const fs::path path = patchDir / name;
    OutputFile file;
    if (!(file.Create(path) && file.Write(bytes) && file.Close())) return "cannot write " + PathToUtf8(path);
  }
  return {};
}

fs::path DefaultStub() { return ProgramFolder() / kStubName; }

}  // namespace qpatch::tools

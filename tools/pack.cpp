#include "tools/pack.h"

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

bool IsPatchResource(const pe::Resource& r, uint16_t id) {
  return r.type.named && r.type.name == kPatchResourceType && r.name == pe::ResourceKey::Id(id) &&
         r.language == kPatchResourceLanguage;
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

std::string UnpackInstaller(const fs::path& installer, const fs::path& patchDir, bool force) {
  pe::Stub image;
  if (std::string error = pe::ReadImage(installer, image); !error.empty()) {
    return PathToUtf8(installer) + ": " + error;
  }
  auto find = [&](uint16_t id) -> const pe::Resource* {
    for (const pe::Resource& r : image.resources) {
      if (IsPatchResource(r, id)) return &r;
    }
    return nullptr;
  };
  std::vector<std::pair<std::string, const pe::Resource*>> files;
  const pe::Resource* config = find(kConfigResourceId);
  if (config == nullptr) return PathToUtf8(installer) + ": carries no patch (no QPATCH 2000)";
  files.emplace_back(kConfigFileName, config);
  for (uint32_t id = kFirstPayloadId; id <= 0xFFFF; ++id) {
    const pe::Resource* payload = find(static_cast<uint16_t>(id));
    if (payload == nullptr) break;
    files.emplace_back(PayloadFileName(id), payload);
  }
  if (files.size() == 1) return PathToUtf8(installer) + ": carries no payload (no QPATCH 1601)";

  if (std::string error = PreparePatchFolder(patchDir, force); !error.empty()) return error;
  for (const auto& [name, r] : files) {
    const fs::path path = patchDir / name;
    OutputFile out;
    const bool ok = out.Create(path) &&
                    out.Write({image.image.data() + r->stubOffset, r->size}) && out.Close();
    if (!ok) return "cannot write " + PathToUtf8(path);
  }
  return {};
}

fs::path DefaultStub() { return ProgramFolder() / kStubName; }

}  // namespace qpatch::tools

#include "tools/pack.h"

#include <algorithm>
#include <system_error>
#include <vector>

#include "tools/pe_resources.h"
#include "tools/platform.h"

namespace qpatch::tools {
namespace {

namespace fs = std::filesystem;

constexpr uint16_t kConfigId = 2000;
constexpr uint16_t kFirstPayloadId = 1601;
constexpr uint16_t kNeutralLanguage = 0x0800;  // LANG_NEUTRAL, SUBLANG_SYS_DEFAULT
const std::u16string kPatchType = u"QPATCH";

std::string PathText(const fs::path& p) {
  const std::u8string u8 = p.u8string();
  return std::string(u8.begin(), u8.end());
}

std::string AddFile(std::vector<pe::Resource>& resources, const fs::path& file, uint16_t id) {
  std::error_code ec;
  const uintmax_t size = fs::file_size(file, ec);
  if (ec) return PathText(file) + ": " + ec.message();
  if (size > 0x7FFF0000) return PathText(file) + ": too large for an installer";
  pe::Resource r;
  r.type = pe::ResourceKey::Name(kPatchType);
  r.name = pe::ResourceKey::Id(id);
  r.language = kNeutralLanguage;
  r.size = static_cast<uint32_t>(size);
  r.file = file;
  resources.push_back(std::move(r));
  return {};
}

}  // namespace

std::string PackInstaller(const fs::path& patchDir, const fs::path& stubPath, const fs::path& out) {
  pe::Stub stub;
  if (std::string error = pe::ReadStub(stubPath, stub); !error.empty()) {
    return PathText(stubPath) + ": " + error;
  }
  std::vector<pe::Resource> resources;
  for (pe::Resource& r : stub.resources) {
    if (!(r.type.named && r.type.name == kPatchType)) resources.push_back(std::move(r));
  }

  const fs::path config = patchDir / "config.txt";
  if (!fs::is_regular_file(config)) return PathText(config) + " is missing";
  if (std::string error = AddFile(resources, config, kConfigId); !error.empty()) return error;
  // Every payload-N.bin must be in the run from 1601: the installer stops
  // at the first missing id, so one after a gap would ship and never apply.
  std::vector<uint32_t> ids;
  std::error_code ec;
  for (const fs::directory_entry& entry : fs::directory_iterator(patchDir, ec)) {
    const std::string name = PathText(entry.path().filename());
    if (name.size() > 12 && name.rfind("payload-", 0) == 0 && name.ends_with(".bin") &&
        name.find_first_not_of("0123456789", 8) == name.size() - 4) {
      ids.push_back(static_cast<uint32_t>(std::stoul(name.substr(8, name.size() - 12))));
    }
  }
  if (ec) return PathText(patchDir) + ": " + ec.message();
  std::sort(ids.begin(), ids.end());
  if (ids.empty() || ids.front() != kFirstPayloadId) {
    return PathText(patchDir / "payload-1601.bin") + " is missing";
  }
  for (size_t i = 0; i < ids.size(); ++i) {
    if (ids[i] != kFirstPayloadId + i || ids[i] > 0xFFFF) {
      return "payloads in " + PathText(patchDir) + " must run from payload-1601.bin without gaps; " +
             "payload-" + std::to_string(ids[i]) + ".bin follows a gap";
    }
    const fs::path payload = patchDir / ("payload-" + std::to_string(ids[i]) + ".bin");
    if (std::string error = AddFile(resources, payload, static_cast<uint16_t>(ids[i]));
        !error.empty()) {
      return error;
    }
  }

  fs::path temporary = out;
  temporary += ".part";
  if (std::string error = pe::WriteWithResources(stub, std::move(resources), temporary);
      !error.empty()) {
    std::error_code ignored;
    fs::remove(temporary, ignored);
    return error;
  }
  fs::rename(temporary, out, ec);
  if (ec) {
    fs::remove(temporary, ec);
    return "cannot write " + PathText(out) + ": " + ec.message();
  }
  return {};
}

fs::path DefaultStub() { return ProgramFolder() / kStubName; }

}  // namespace qpatch::tools

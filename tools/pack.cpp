/*
 * Moves a patch between a folder and an installer. Packing takes the stub's resources without its
 * "QPATCH" ones, adds the folder's configuration and payloads as files, and lets the PE writer
 * build the image under a temporary name; unpacking finds the same resources by id and writes them
 * out through a staged folder. Refusals come in a fixed order: the output path first, then the
 * stub, then the patch folder. ReadCarriedPatch serves both directions, as it also decides whether
 * a file already at the output path may be replaced without force.
 */
#include "tools/pack.h"

#include <map>
#include <system_error>
#include <vector>

#include "format/patch_folder.h"
#include "tools/file_io.h"
#include "tools/patch_check.h"
#include "tools/patch_output.h"
#include "tools/pe_resources.h"
#include "tools/platform.h"
#include "tools/temporary_paths.h"

namespace qpatch::tools {
namespace {

PackResult Refuse(PackFault fault, std::string error) {
  PackResult result;
  result.fault = fault;
  result.error = std::move(error);
  return result;
}

// Puts only the path and the size into the resource; none of the file's bytes are read here. An
// empty string means that it was added.
std::string AddFile(std::vector<pe::Resource>& resources, const fs::path& file, uint16_t id) {
  std::error_code ec;
  const uintmax_t size = fs::file_size(file, ec);
  if (ec) return PathToUtf8(file) + ": " + ec.message();
  // The limit also keeps the cast to 32 bits below from cutting the size short.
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

// equivalent recognises one file behind two names, such as a link, but it fails when a path does
// not exist. Comparing the resolved paths then decides.
bool SameFile(const fs::path& a, const fs::path& b) {
  std::error_code ec;
  if (fs::equivalent(a, b, ec)) return true;
  return ResolvedPath(a) == ResolvedPath(b);
}

// What the installer could not install from, one message per file.
std::vector<std::string> PatchProblems(const PatchFolder& folder, std::string& unreadable) {
  // An unreadable file ends the search at once, while problems pile up over all the files. The
  // caller has to look at unreadable first, since the list is incomplete when it is set.
  std::vector<std::string> problems;
  std::string config;
  if (!ReadWholeFile(folder.config, config)) {
    unreadable = PathToUtf8(folder.config) + ": cannot be read";
    return problems;
  }
  if (std::string p = ConfigProblem(config); !p.empty()) problems.push_back(PathToUtf8(folder.config) + ": " + p);
  for (const fs::path& payload : folder.payloads) {
    PayloadFile file;
    if (std::string e = file.Open(PathToUtf8(payload)); !e.empty()) {
      unreadable = PathToUtf8(payload) + ": " + e;
      return problems;
    }
    if (std::string p = PayloadProblem({file.data(), file.size()}); !p.empty()) {
      problems.push_back(PathToUtf8(payload) + ": " + p);
    }
  }
  return problems;
}

PackResult CheckOutputPath(const PackRequest& request) {
  const std::string out = PathToUtf8(request.out);
  std::error_code ec;
  if (request.out.empty()) return Refuse(PackFault::kBadOutput, "the installer's name is empty");
  if (fs::is_directory(request.out, ec)) {
    return Refuse(PackFault::kBadOutput, out + ": is a folder; name the installer file to write");
  }
  if (LiesInside(request.out, request.patchDir)) {
    return Refuse(PackFault::kBadOutput, out + ": lies inside the patch folder " +
                                             PathToUtf8(request.patchDir) + ", which it is packed from");
  }
  if (SameFile(request.out, request.stub)) {
    return Refuse(PackFault::kBadOutput, out + ": is the stub; packing would overwrite its own input");
  }
  // symlink_status looks at the link itself, so a link that leads nowhere counts as something in
  // the way and does not pass for a free name.
  if (!request.force && fs::exists(fs::symlink_status(request.out, ec))) {
    CarriedPatch carried;
    if (std::string why = ReadCarriedPatch(request.out, carried); !why.empty()) {
      return Refuse(PackFault::kBadOutput, out + ": exists and is not an installer made by qpatch pack (" + why +
                                               "); --force replaces it");
    }
  }
  return {};
}

// The stub as pe::ReadStub reads it; a default stub that is not there is
// one a native build never has beside it.
PackResult ReadPackStub(const fs::path& path, pe::Stub& stub) {
  if (std::string error = pe::ReadStub(path, stub); !error.empty()) {
    std::error_code ec;
    if (path == DefaultStub() && !fs::exists(path, ec)) {
      error += " (there is no stub beside qpatch: pass --stub, e.g. --stub build/windows/installer/" +
               std::string(kStubName) + ")";
    }
    return Refuse(PackFault::kUnreadable, PathToUtf8(path) + ": " + error);
  }
  return {};
}

}  // namespace

// The stub that is read here is dropped again. PackInstaller repeats both checks, so a change made
// between the two calls does not slip through.
PackResult CheckPackOutput(const PackRequest& request) {
  if (PackResult r = CheckOutputPath(request); r.fault != PackFault::kNone) return r;
  pe::Stub stub;
  return ReadPackStub(request.stub, stub);
}

PackResult PackInstaller(const PackRequest& request) {
  if (PackResult r = CheckOutputPath(request); r.fault != PackFault::kNone) return r;
  pe::Stub stub;
  if (PackResult r = ReadPackStub(request.stub, stub); r.fault != PackFault::kNone) return r;
  std::vector<pe::Resource> resources;
  for (pe::Resource& r : stub.resources) {
    // A finished installer given as the stub loses its old patch here. Otherwise its higher
    // payload ids would follow on from a new patch that has fewer payloads.
    if (!(r.type.named && r.type.name == kPatchResourceType)) resources.push_back(std::move(r));
  }

  PatchFolder folder;
  if (std::string error = ReadPatchFolder(request.patchDir, folder); !error.empty()) {
    return Refuse(PackFault::kUnreadable, error);
  }
  PackResult result;
  std::string unreadable;
  std::vector<std::string> problems = PatchProblems(folder, unreadable);
  // Comes before the test of request.check: turning the check off excuses a patch that would not
  // install, but not a file that cannot be read.
  if (!unreadable.empty()) return Refuse(PackFault::kUnreadable, unreadable);
  if (!problems.empty() && request.check) {
    std::string error = problems[0];
    for (size_t i = 1; i < problems.size(); ++i) error += "\n" + problems[i];
    return Refuse(PackFault::kWouldNotInstall, error);
  }
  result.warnings = std::move(problems);
  if (std::string error = AddFile(resources, folder.config, kConfigResourceId); !error.empty()) {
    return Refuse(PackFault::kUnreadable, error);
  }
  for (size_t i = 0; i < folder.payloads.size(); ++i) {
    // The id follows from the position in folder.payloads, so the order of that list matters:
    // index 0 becomes 1601 and index 2 becomes 1603.
    const auto id = static_cast<uint16_t>(kFirstPayloadId + i);
    if (std::string error = AddFile(resources, folder.payloads[i], id); !error.empty()) {
      return Refuse(PackFault::kUnreadable, error);
    }
  }

  // Appended to the whole name, so setup.exe is written as setup.exe.part in the same folder, and
  // the rename stays within one file system.
  fs::path temporary = request.out;
  temporary += ".part";
  Temporary part;
  part.Register(temporary, TemporaryKind::kFile);
  pe::WrittenImage written;
  // An old installer goes first: renamed over, ext4 would write the new
  // one's blocks out before the rename returns, which costs as much again
  // as the copy of the payload. Either way out is never half written.
  // Removing it frees its pages, which takes about as long as the digest
  // of the new one runs behind the copy, so it runs beside the digest.
  // An interrupt between the removal and the rename would leave neither
  // installer.
  auto putInPlace = [&]() -> std::string {
    const InterruptsHeld held;
    std::error_code ec;
    // A link at out is not removed here; the rename replaces it. A failed removal is not reported
    // by itself, because rename sets ec afresh and its outcome decides.
    if (fs::is_regular_file(fs::symlink_status(request.out, ec))) fs::remove(request.out, ec);
    fs::rename(temporary, request.out, ec);
    if (ec) return "cannot write " + PathToUtf8(request.out) + ": " + ec.message();
    // Only after the rename has worked: until then part still has to answer for the temporary
    // file, which the failure path below removes.
    part.Keep();
    return {};
  };
  if (std::string error = pe::WriteWithResources(stub, std::move(resources), temporary, &written, putInPlace);
      !error.empty()) {
    (void)part.Remove();
    return Refuse(PackFault::kUnreadable, error);
  }
  result.size = written.size;
  result.sha256 = std::move(written.sha256);
  return result;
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
  // Stray resources alone still count as success, with hasConfig false and payloads empty, so a
  // caller that needs a usable patch must test both.
  if (carried.empty() && out.stray.empty()) return "carries no patch (no \"QPATCH\" resource: a stub?)";
  if (const auto config = carried.find(kConfigResourceId); config != carried.end()) {
    out.hasConfig = true;
    out.config = config->second;
    carried.erase(config);
  }
  // Stops at the first gap: with 1601, 1602 and 1604 present, two payloads are taken and 1604 is
  // left in the map, to be listed as stray below.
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
  // The list is complete before the output is opened, so an installer that lacks a configuration
  // or a payload is refused without touching patchDir. The spans point into patch, which has to
  // live until the last write.
  std::vector<std::pair<std::string, std::span<const uint8_t>>> files{{kConfigFileName, patch.config}};
  for (size_t i = 0; i < patch.payloads.size(); ++i) {
    files.emplace_back(PayloadFileName(static_cast<uint32_t>(kFirstPayloadId + i)), patch.payloads[i]);
  }
  PatchOutput output;
  if (std::string error = output.Open(patchDir, force); !error.empty()) return error;
  for (const auto& [name, bytes] : files) {
    const fs::path path = output.Stage(name);
    OutputFile file;
    // A failure that shows only at Close counts like a failed write, and returning here skips the
    // Commit.
    if (!(file.Create(path) && file.Write(bytes) && file.Close())) {
      return PathToUtf8(path) + ": cannot be written (" + file.ErrorText() + ")";
    }
  }
  return output.Commit();
}

fs::path DefaultStub() { return ProgramFolder() / kStubName; }

}  // namespace qpatch::tools

#include "authoring/ship/pack.h"

#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <system_error>
#include <vector>

#include "authoring/ship/patch_check.h"
#include "authoring/ship/patch_output.h"
#include "authoring/ship/resource_writer.h"
#include "authoring/system/file_io.h"
#include "authoring/system/output_lock.h"
#include "authoring/system/platform.h"
#include "authoring/system/sha256.h"
#include "authoring/system/temporary_paths.h"
#include "format/patch_folder.h"
#include "pe/image_file.h"

namespace qpatch::authoring {
namespace {

PackResult Refuse(PackFault fault, Problem error) {
  PackResult result;
  result.fault = fault;
  result.problem = std::move(error);
  return result;
}

Problem AddFile(std::vector<pe::Resource>& resources, const fs::path& file, uint16_t id) {
  std::error_code ec;
  const uintmax_t size = fs::file_size(file, ec);
  if (ec) return Problem(ProblemCode::kPackFileUnsized, Side::kNone, PathToUtf8(file), {}, {}, ec.message());
  if (size > kMaxInstallerPayloadBytes) {
    return Problem(ProblemCode::kPayloadTooLarge, Side::kNone, PathToUtf8(file), std::to_string(size),
                   std::to_string(kMaxInstallerPayloadBytes));
  }
  pe::Resource r;
  r.type = pe::ResourceKey::Name(std::u16string(kPatchResourceType));
  r.name = pe::ResourceKey::Id(id);
  r.language = kPatchResourceLanguage;
  r.size = static_cast<uint32_t>(size);
  r.file = file;
  resources.push_back(std::move(r));
  return {};
}

bool SameFile(const fs::path& a, const fs::path& b) {
  std::error_code ec;
  if (fs::equivalent(a, b, ec)) return true;
  return ResolvedPath(a) == ResolvedPath(b);
}

// The digest SHA256SUMS gives name, or empty.
std::string DigestOf(const std::vector<FileDigest>& lines, const std::string& name) {
  for (const FileDigest& d : lines) {
    if (d.name == name) return d.sha256;
  }
  return {};
}

PackResult CheckOutputPath(const PackRequest& request) {
  const std::string out = PathToUtf8(request.out);
  std::error_code ec;
  if (request.out.empty()) return Refuse(PackFault::kBadOutput, Problem(ProblemCode::kOutputNameEmpty));
  if (fs::is_directory(request.out, ec)) {
    return Refuse(PackFault::kBadOutput, Problem(ProblemCode::kOutputIsFolder, Side::kNone, out));
  }
  if (LiesInside(request.out, request.patchDir)) {
    return Refuse(PackFault::kBadOutput,
                  Problem(ProblemCode::kOutputInsidePatch, Side::kNone, out, PathToUtf8(request.patchDir)));
  }
  if (SameFile(request.out, request.stub)) {
    return Refuse(PackFault::kBadOutput, Problem(ProblemCode::kOutputIsStub, Side::kNone, out));
  }
  if (!request.force && fs::exists(fs::symlink_status(request.out, ec))) {
    // Read through a mapping: an installer of hundreds of megabytes need not
    // be copied to know that it is one.
    pe::MappedFile file;
    CarriedPatch carried;
    std::string why = pe::MapImage(request.out, file, carried.image);
    if (why.empty()) why = FindCarriedPatch(file.bytes(), carried);
    if (!why.empty()) {
      return Refuse(PackFault::kBadOutput, Problem(ProblemCode::kOutputNotInstaller, Side::kNone, out, why));
    }
  }
  return {};
}

// The stub as pe::ReadStub reads it; a default stub that is not there is
// one a native build never has beside it.
PackResult ReadPackStub(const fs::path& path, pe::Stub& stub) {
  if (std::string error = pe::ReadStub(path, stub); !error.empty()) {
    std::error_code ec;
    const bool notBeside = path == DefaultStub() && !fs::exists(path, ec);
    return Refuse(PackFault::kUnreadable,
                  Problem(notBeside ? ProblemCode::kNoStubBeside : ProblemCode::kStubUnreadable, Side::kNone,
                          PathToUtf8(path), std::move(error), kStubName));
  }
  return {};
}

}  // namespace

PackResult CheckPackOutput(const PackRequest& request) {
  if (PackResult r = CheckOutputPath(request); r.fault != PackFault::kNone) return r;
  pe::Stub stub;
  return ReadPackStub(request.stub, stub);
}

PackResult PackInstaller(const PackRequest& request) {
  OutputLock lock;
  if (!request.outLocked) {
    if (Problem p = lock.Take(request.out); !p.empty()) return Refuse(PackFault::kBadOutput, std::move(p));
  }
  if (PackResult r = CheckOutputPath(request); r.fault != PackFault::kNone) return r;
  pe::Stub stub;
  if (PackResult r = ReadPackStub(request.stub, stub); r.fault != PackFault::kNone) return r;
  std::vector<pe::Resource> resources;
  for (pe::Resource& r : stub.resources) {
    if (!(r.type.named && r.type.name == kPatchResourceType)) resources.push_back(std::move(r));
  }

  FolderBytes parts;
  if (std::string error = ReadFolderBytes(request.patchDir, parts); !error.empty()) {
    return Refuse(PackFault::kUnreadable,
                  Problem(ProblemCode::kPatchFolderUnreadable, Side::kNone, {}, std::move(error)));
  }
  const PatchFolder& folder = parts.folder;
  // Without digests nothing tells a payload damaged after the build from
  // the one it wrote, so every block is decoded before one is stamped.
  JudgeRequest judged = parts.Request();
  judged.decodeBlocks = JudgeDecodesBlocks({.digests = parts.digests.has_value()});
  judged.threads = request.threads;
  PatchVerdict verdict = JudgePatch(judged);
  PackResult result;
  result.warnings = std::move(verdict.warnings);
  if (!verdict.problems.empty() && request.check) {
    result.fault = PackFault::kWouldNotInstall;
    result.problems = std::move(verdict.problems);
    return result;
  }
  result.warnings.insert(result.warnings.end(), verdict.problems.begin(), verdict.problems.end());
  // What SHA256SUMS says each part is: config.txt's is held against it now,
  // the payloads' as the writer copies them.
  std::vector<FileDigest> lines;
  if (parts.digests) (void)ParseDigestText(*parts.digests, lines);
  std::vector<Problem> mismatches;
  if (const std::string want = DigestOf(lines, kConfigFileName); !want.empty()) {
    const std::string got = Sha256Hex({reinterpret_cast<const uint8_t*>(parts.config.data()), parts.config.size()});
    if (got != want) {
      mismatches.push_back(DigestMismatch(kConfigFileName, want, got));
    }
  }
  if (!mismatches.empty() && request.check) {
    result.fault = PackFault::kWouldNotInstall;
    result.problems = std::move(mismatches);
    return result;
  }
  if (Problem error = AddFile(resources, folder.config, kConfigResourceId); !error.empty()) {
    return Refuse(PackFault::kUnreadable, std::move(error));
  }
  for (size_t i = 0; i < folder.payloads.size(); ++i) {
    const auto id = static_cast<uint16_t>(kFirstPayloadId + i);
    if (Problem error = AddFile(resources, folder.payloads[i], id); !error.empty()) {
      return Refuse(PackFault::kUnreadable, std::move(error));
    }
  }

  fs::path temporary = request.out;
  temporary += ".part";
  Temporary part;
  part.Register(temporary, TemporaryKind::kFile);
  WrittenImage written;
  // An old installer goes first: renamed over, ext4 would write the new
  // one's blocks out before the rename returns, which costs as much again
  // as the copy of the payload. Either way out is never half written.
  // Removing it frees its pages, which takes about as long as the digest
  // of the new one runs behind the copy, so it runs beside the digest.
  // An interrupt between the removal and the rename would leave neither
  // installer. Why out cannot be put in place is kept here, as the writer
  // hands on only that it could not.
  Problem notInPlace;
  auto putInPlace = [&]() -> std::string {
    for (size_t i = 0; i < folder.payloads.size(); ++i) {
      const std::string name = PayloadFileName(static_cast<uint32_t>(kFirstPayloadId + i));
      const std::string want = DigestOf(lines, name);
      const auto found = written.fileSha256.find(folder.payloads[i]);  // an empty one has no bytes to copy
      if (found == written.fileSha256.end()) continue;
      const std::string& got = found->second;
      if (!want.empty() && want != got) mismatches.push_back(DigestMismatch(name, want, got));
    }
    // Refused before the old installer goes; the caller turns the
    // mismatches into problems.
    if (!mismatches.empty() && request.check) return "the files differ from " + std::string(kDigestFileName);
    const InterruptsHeld held;
    std::error_code ec;
    if (fs::is_regular_file(fs::symlink_status(request.out, ec))) fs::remove(request.out, ec);
    fs::rename(temporary, request.out, ec);
    if (ec) {
      notInPlace =
          Problem(ProblemCode::kCannotPutInPlace, Side::kNone, PathToUtf8(request.out), {}, {}, ec.message());
      return ProblemText(notInPlace);
    }
    part.Keep();
    return {};
  };
  // Only an installer of a patch judged whole is stamped: a checksum that
  // matches then vouches for its bytes (JudgeDecodesBlocks).
  if (std::string error = WriteWithResources(stub, std::move(resources), temporary, &written, putInPlace,
                                             request.check, request.threads);
      !error.empty()) {
    (void)part.Remove();
    if (!mismatches.empty() && request.check) {
      result.fault = PackFault::kWouldNotInstall;
      result.problems = std::move(mismatches);
      return result;
    }
    if (!notInPlace.empty()) return Refuse(PackFault::kUnreadable, std::move(notInPlace));
    return Refuse(PackFault::kUnreadable,
                  Problem(ProblemCode::kInstallerNotWritten, Side::kNone, {}, std::move(error)));
  }
  result.warnings.insert(result.warnings.end(), mismatches.begin(), mismatches.end());
  result.size = written.size;
  result.sha256 = std::move(written.sha256);
  return result;
}

std::string ReadCarriedPatch(const fs::path& installer, CarriedPatch& out) {
  out = CarriedPatch{};
  out.mapped = std::make_shared<pe::MappedFile>();
  if (std::string error = pe::MapImage(installer, *out.mapped, out.image); !error.empty()) return error;
  return FindCarriedPatch(out.mapped->bytes(), out);
}

std::string FindCarriedPatch(std::span<const uint8_t> bytes, CarriedPatch& out) {
  out.bytes = bytes;
  std::map<uint32_t, std::span<const uint8_t>> carried;
  for (const pe::Resource& r : out.image.resources) {
    if (!r.type.named || r.type.name != kPatchResourceType) continue;
    const std::string what =
        "\"QPATCH\" " + (r.name.named ? std::string("(a name)") : std::to_string(r.name.id));
    if (r.name.named || r.language != kPatchResourceLanguage) {
      out.stray.push_back(what + " in language " + std::to_string(r.language));
    } else {
      carried.emplace(r.name.id, bytes.subspan(r.stubOffset, r.size));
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

UnpackResult UnpackInstaller(const fs::path& installer, const fs::path& patchDir, bool force) {
  UnpackResult result;
  OutputLock lock;
  if (result.problem = lock.Take(patchDir); !result.problem.empty()) return result;
  std::error_code ec;
  if (fs::is_directory(installer, ec)) {
    result.problem = Problem(ProblemCode::kInstallerIsFolder, Side::kNone, PathToUtf8(installer));
    return result;
  }
  CarriedPatch patch;
  if (std::string error = ReadCarriedPatch(installer, patch); !error.empty()) {
    result.problem =
        Problem(ProblemCode::kInstallerUnreadable, Side::kNone, PathToUtf8(installer), std::move(error));
    return result;
  }
  if (!patch.hasConfig) {
    result.problem = Problem(ProblemCode::kCarriesNoPatch, Side::kNone, PathToUtf8(installer),
                             std::to_string(kConfigResourceId));
    return result;
  }
  if (patch.payloads.empty()) {
    result.problem = Problem(ProblemCode::kCarriesNoPayload, Side::kNone, PathToUtf8(installer),
                             std::to_string(kFirstPayloadId));
    return result;
  }
  const pe::ImageChecksum sum = pe::ReadImageChecksum(patch.bytes, pe::ReleaseMappedPages);
  Problem checksum = ChecksumProblem(sum);
  JudgeRequest request;
  request.config = patch.config;
  request.payloads = patch.payloads;
  request.stray = patch.stray;
  request.hash = true;
  request.decodeBlocks = JudgeDecodesBlocks({.installer = true, .checksum = sum.state, .everyBlock = true});
  request.doneWith = pe::ReleaseMappedPages;
  PatchVerdict verdict = JudgePatch(request);
  if (!checksum.empty()) result.warnings.push_back(std::move(checksum));
  result.warnings.insert(result.warnings.end(), verdict.problems.begin(), verdict.problems.end());
  // Digests vouch for the bytes; for a damaged installer's they would vouch
  // for its damage, and pack would then no longer decode it.
  const bool vouched = result.warnings.empty();
  if (!vouched) {
    result.warnings.push_back(PatchFileProblem(ProblemCode::kDigestsNotWritten, kDigestFileName));
  }
  std::vector<std::pair<std::string, std::span<const uint8_t>>> files{{kConfigFileName, patch.config}};
  std::vector<FileDigest> digests{{verdict.configSha256, kConfigFileName}};
  for (size_t i = 0; i < patch.payloads.size(); ++i) {
    const std::string name = PayloadFileName(static_cast<uint32_t>(kFirstPayloadId + i));
    files.emplace_back(name, patch.payloads[i]);
    digests.push_back({verdict.payloads[i].sha256, name});
  }
  const std::string digestText = MakeDigestText(digests);
  if (vouched) {
    files.emplace_back(kDigestFileName, std::span(reinterpret_cast<const uint8_t*>(digestText.data()), digestText.size()));
  }
  PatchOutput output;
  if (Problem error = output.Open(patchDir, force); !error.empty()) {
    result.problem = std::move(error);
    return result;
  }
  for (const auto& [name, bytes] : files) {
    const fs::path path = output.Stage(name);
    OutputFile file;
    if (!(file.Create(path) && file.Write(bytes) && file.Close())) {
      result.problem =
          Problem(ProblemCode::kCannotWrite, Side::kNone, PathToUtf8(path), {}, {}, file.ErrorText());
      return result;
    }
    result.written.emplace_back(name, bytes.size());
  }
  result.problem = output.Commit();
  if (!result.problem.empty()) result.written.clear();
  return result;
}

std::string Hex32(uint32_t value) {
  char text[11];
  std::snprintf(text, sizeof text, "0x%08X", value);
  return text;
}

Problem ChecksumProblem(const pe::ImageChecksum& checksum) {
  if (checksum.state != pe::ChecksumState::kMismatch && checksum.state != pe::ChecksumState::kNotAnImage) return {};
  return PatchFileProblem(ProblemCode::kChecksumProblem, kInstallerLabel, Hex32(checksum.stored),
                          Hex32(checksum.computed));
}

JudgeRequest FolderBytes::Request() const {
  JudgeRequest request;
  request.config = std::span(reinterpret_cast<const uint8_t*>(config.data()), config.size());
  for (const auto& p : payloads) request.payloads.emplace_back(p->data(), p->size());
  request.digests = digests;
  request.digestsExpected = true;
  // The payloads are mappings of files that nothing writes.
  request.doneWith = pe::ReleaseMappedPages;
  return request;
}

std::string ReadFolderBytes(const fs::path& dir, FolderBytes& out) {
  out = FolderBytes{};
  if (std::string error = ReadPatchFolder(dir, out.folder); !error.empty()) return error;
  if (!ReadWholeFile(out.folder.config, out.config)) return PathToUtf8(out.folder.config) + ": cannot be read";
  if (out.config.size() > kMaxInstallerPayloadBytes) return PathToUtf8(out.folder.config) + ": too large";
  if (!out.folder.digests.empty()) {
    std::string text;
    if (!ReadWholeFile(out.folder.digests, text)) return PathToUtf8(out.folder.digests) + ": cannot be read";
    out.digests = std::move(text);
  }
  for (const fs::path& payload : out.folder.payloads) {
    auto file = std::make_unique<PayloadFile>();
    if (std::string e = file->Open(PathToUtf8(payload)); !e.empty()) return PathToUtf8(payload) + ": " + e;
    out.payloads.push_back(std::move(file));
  }
  return {};
}

fs::path DefaultStub() { return ProgramFolder() / kStubName; }

}  // namespace qpatch::authoring

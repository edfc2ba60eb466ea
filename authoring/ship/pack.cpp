#include "authoring/ship/pack.h"

#include <memory>
#include <system_error>
#include <vector>

#include "authoring/ship/patch_check.h"
#include "authoring/ship/patch_output.h"
#include "authoring/ship/patch_source.h"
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
    PatchSource carried;
    if (Problem p = OpenInstaller(request.out, carried); !p.empty()) {
      return Refuse(PackFault::kBadOutput,
                    Problem(ProblemCode::kOutputNotInstaller, Side::kNone, out, std::move(p.detail)));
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

  PatchSource parts;
  if (Problem p = OpenPatchFolder(request.patchDir, parts); !p.empty()) {
    return Refuse(PackFault::kUnreadable, std::move(p));
  }
  const PatchFolder& folder = parts.folder;
  // Without digests nothing tells a payload damaged after the build from
  // the one it wrote, so every block is decoded before one is stamped.
  JudgeRequest judged = parts.Request();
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
    const std::string got = Sha256Hex(parts.ConfigBytes());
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

UnpackResult UnpackInstaller(const fs::path& installer, const fs::path& patchDir, bool force) {
  UnpackResult result;
  OutputLock lock;
  if (result.problem = lock.Take(patchDir); !result.problem.empty()) return result;
  PatchSource patch;
  if (result.problem = OpenInstaller(installer, patch); !result.problem.empty()) return result;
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
  Problem checksum = ChecksumProblem(patch.SumChecksum());
  // Every block decoded: the SHA256SUMS written then vouches for the bytes.
  JudgeRequest request = patch.Request({.everyBlock = true});
  request.hash = true;
  PatchVerdict verdict = JudgePatch(request);
  if (!checksum.empty()) result.warnings.push_back(std::move(checksum));
  result.warnings.insert(result.warnings.end(), verdict.problems.begin(), verdict.problems.end());
  // Digests vouch for the bytes; for a damaged installer's they would vouch
  // for its damage, and pack would then no longer decode it.
  const bool vouched = result.warnings.empty();
  if (!vouched) {
    result.warnings.push_back(PatchFileProblem(ProblemCode::kDigestsNotWritten, kDigestFileName));
  }
  std::vector<std::pair<std::string, std::span<const uint8_t>>> files{{kConfigFileName, patch.ConfigBytes()}};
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

fs::path DefaultStub() { return ProgramFolder() / kStubName; }

}  // namespace qpatch::authoring

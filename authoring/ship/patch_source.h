// One patch as a patch folder holds it or an installer carries it, opened
// from a path, and the one request the judge is given for it; and a
// payload file on its own. Every command that reads a patch (pack, unpack,
// inspect, verify, build's self-check, release, apply, list) reads it
// here. The source owns the bytes its spans point into (a folder's
// payloads and an installer's file stay mapped while it lives); moving it
// keeps them. One thread opens and reads it; the judge may read its bytes
// on the work pool.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "authoring/ship/patch_check.h"
#include "authoring/system/platform.h"
#include "authoring/system/problem.h"
#include "format/patch_folder.h"
#include "pe/image_checksum.h"
#include "pe/image_file.h"
#include "pe/image_reader.h"

namespace qpatch::authoring {

// What the reader of a source goes on to do with it; with what the source
// itself is, what JudgeDecodesBlocks weighs (PatchReading's fields of the
// same names).
struct SourceReading {
  bool everyBlock = false;  // the reader is to know of every block itself
  bool installs = false;    // the reader installs the patch next
};

struct PatchSource {
  bool installer = false;  // an installer carries it; otherwise a patch folder holds it
  bool hasConfig = false;  // a folder always has config.txt
  std::string config;      // config.txt, or the installer's "QPATCH" 2000
  std::vector<std::span<const uint8_t>> payloads;  // [i] is id 1601 + i, up to the first missing id
  std::vector<std::string> stray;      // an installer's "QPATCH" resources it never reads, described
  std::optional<std::string> digests;  // a folder's SHA256SUMS; none without one, and for an installer
  PatchFolder folder;                  // a folder's files, as ReadPatchFolder found them
  pe::Stub layout;                     // an installer's image as pe::MapImage read it
  std::span<const uint8_t> image;      // an installer's whole file, mapped
  // The installer's image checksum once SumChecksum has summed it; until
  // then, and for a folder, kNotAnImage, which vouches for nothing.
  pe::ImageChecksum checksum{pe::ChecksumState::kNotAnImage, 0, 0};
  std::vector<std::unique_ptr<PayloadFile>> payloadFiles;  // a folder's payloads, mapped
  std::unique_ptr<pe::MappedFile> mapped;                  // an installer's file

  std::span<const uint8_t> ConfigBytes() const;

  // Payload i as messages name it: a folder's by its file's path, an
  // installer's by the name a folder would give it (payload-1601.bin).
  std::string PayloadLabel(size_t i) const;

  // Sums an installer's image checksum in one pass over its file, letting
  // the pages go behind it, and keeps it for Request; a folder's stays
  // kNotAnImage. Returns checksum.
  pe::ImageChecksum SumChecksum();

  // What JudgePatch is given for this patch: its configuration, payloads,
  // stray resources and digests, the payloads' pages let go behind the
  // judge, and every block decoded unless something vouches for these
  // bytes (JudgeDecodesBlocks over the folder's digests, the checksum as
  // summed, and reading). hash, listRecords, threads and the limits are
  // the caller's to set.
  [[nodiscard]] JudgeRequest Request(SourceReading reading = {}) const;
};

// Reads dir as a patch folder (format's ReadPatchFolder, then config.txt,
// SHA256SUMS and the payloads). No problem on success, out replaced;
// otherwise kPatchFolderUnreadable, detail the message naming the file at
// fault.
[[nodiscard]] Problem OpenPatchFolder(const std::filesystem::path& dir, PatchSource& out);

// Maps file and finds its patch as the installer finds it: "QPATCH" 2000
// and 1601, 1602, ... up to the first missing id, in the language of
// format/patch_folder.h; any image whose resources read, signed ones
// included. No problem on success, out replaced (a missing configuration
// or payload 1601 is the judge's to find); otherwise kInstallerIsFolder,
// or kInstallerUnreadable with path file and detail why it does not read
// as an image or that it carries no "QPATCH" resource at all (a stub).
[[nodiscard]] Problem OpenInstaller(const std::filesystem::path& file, PatchSource& out);

// OpenPatchFolder for a folder, OpenInstaller for anything else.
[[nodiscard]] Problem OpenPatchSource(const std::filesystem::path& path, PatchSource& out);

// A payload file given on its own (qpatch apply and list), mapped into
// file. No problem; otherwise kPayloadUnopened (path as given, detail the
// reader's words) or kNotAPayloadFile (detail what it is instead: an
// installer, a configuration; NotAPayload).
[[nodiscard]] Problem OpenPayloadFile(const std::string& path, PayloadFile& file);

}  // namespace qpatch::authoring

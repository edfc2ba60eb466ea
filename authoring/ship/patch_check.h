// The one judge of whether the installer would install a patch and every
// record would apply, for build's self-check, pack, unpack, inspect and
// verify alike. Every rule lives with its owner: format's configuration
// parser, gate, record cursor, name length and image walk and digest file,
// the block stream's DecodeBlock, and the installer's size limits
// (authoring/system/limits.h); this turns their answers into problems
// (authoring/system/problem.h) that name the part at fault. Functions over
// caller-owned bytes, keeping no state; any thread (JudgePayload and
// JudgePatch start decoder threads of their own with decodeBlocks).
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "authoring/system/jobs.h"
#include "authoring/system/problem.h"
#include "pe/image_checksum.h"

namespace qpatch::authoring {

// Why the installer would not install from the configuration text, as a
// problem of config.txt, or none when it would: the text is empty, starts
// with a byte-order mark (every number then reads as 0), holds a NUL byte
// (UTF-16 text does), or makes the gate go on over no installed version.
Problem ConfigProblem(const std::string& text);

// One record as the judge read it, for reports of where a patch's bytes go.
struct RecordFacts {
  std::string name;          // DisplayName (authoring/ship/record_text.h)
  uint8_t kind = 0;          // RECORD_IN_PLACE, or a whole file's
  uint32_t headerBytes = 0;  // its stored header
  uint64_t dataSize = 0;
  uint64_t offset = 0;   // in place: where its data goes
  uint64_t newSize = 0;  // whole file: the size its image decodes to
};

// One payload as the installer would walk it.
struct PayloadVerdict {
  uint32_t records = 0;  // records that read, up to the damage
  std::string damage;    // why the installer would fail on it; empty when it would not
  std::string sha256;    // with JudgeRequest::hash, else empty
  std::vector<RecordFacts> recordFacts;  // with JudgeRequest::listRecords: those that read
};

// Walks blob as the applier does: damaged when it holds no record (the
// install would change nothing and still record the new version), a record
// does not read or names a path outside the game root, a name is too long
// for the shortest game folder, or a whole-file record's image has a
// header, table or blocks that do not fit; with
// decodeBlocks, also when a block does not decode to its length.
PayloadVerdict JudgePayload(std::span<const uint8_t> blob, bool decodeBlocks = false);

// What blob is when it is plainly no payload, for a message: an executable
// image (an installer: qpatch unpack writes its payloads out) or a patch
// configuration (config.txt); empty otherwise. Only a blob whose first
// record does not read is taken for one, so no payload is ever refused.
std::string NotAPayload(std::span<const uint8_t> blob);

// The part of a patch a problem is about: "config.txt", "payload-1602.bin",
// "SHA256SUMS" or "the installer".
inline constexpr const char* kInstallerLabel = "the installer";

// Where a patch's bytes come from and what its reader goes on to do: what
// JudgeDecodesBlocks weighs.
struct PatchReading {
  bool installer = false;  // an installer carries it; otherwise a patch folder holds it
  bool digests = false;    // the folder has its SHA256SUMS
  pe::ChecksumState checksum = pe::ChecksumState::kNotAnImage;  // the installer's image checksum
  bool everyBlock = false;  // the reader is to know of every block itself (inspect --decode;
                            // unpack, whose SHA256SUMS then vouches for the bytes in turn)
  bool installs = false;    // the reader installs the patch next, which decodes every block (verify)
};

// Whether the judge decodes every block of every image: unless something
// vouches for the bytes being the ones a judge found whole, or an install
// decodes them next. A folder's SHA256SUMS vouches (build writes it once
// its own check has passed; the judge holds every file against it). An
// installer's image checksum vouches when it matches: pack stamps it only
// over a patch it judged whole (pack --no-check leaves it 0). A folder
// without digests, an unstamped installer and one whose checksum does not
// match have every block decoded.
[[nodiscard]] bool JudgeDecodesBlocks(const PatchReading& reading);

// What a patch is, as a folder holds it or an installer carries it.
struct JudgeRequest {
  std::optional<std::span<const uint8_t>> config;   // none: no config.txt ("QPATCH" 2000)
  std::vector<std::span<const uint8_t>> payloads;   // [i] is id 1601 + i, up to the first missing id
  std::vector<std::string> stray;                   // carried resources the installer never reads, described
  // A folder's SHA256SUMS text; with digestsExpected and none, a warning.
  std::optional<std::string> digests;
  bool digestsExpected = false;  // a patch folder (an installer carries no digest file)
  bool hash = false;             // take every part's SHA-256, and check it against digests
  bool decodeBlocks = false;     // decode every block of every image, on threads threads
  Jobs threads{};                // the decoders' threads
  bool listRecords = false;      // fill PayloadVerdict::recordFacts
  // Handed every part of a payload that the walk, the digest or a decoded
  // block has read through, on any thread: for a caller whose payloads are
  // file mappings to let those pages go, so that judging a patch of any size
  // holds little of it in memory (a later pass over a part maps it back).
  // Never called with the configuration's bytes.
  std::function<void(std::span<const uint8_t>)> doneWith;
  // The most an installer carries, per payload and in all; 0: the
  // installer's own (authoring/system/limits.h). Smaller ones are for tests.
  uint64_t maxPayloadBytes = 0;
  uint64_t maxPatchBytes = 0;
};

struct PatchVerdict {
  std::vector<Problem> problems;  // empty: the installer would install all of it
  std::vector<Problem> warnings;  // what does not stop an install (no digest file)
  std::vector<PayloadVerdict> payloads;  // per payload of the request
  std::string configSha256;            // with hash and a configuration
  bool installs() const { return problems.empty(); }
};

// Judges everything the installer would read: the configuration through
// the parser and the gate; that there are a configuration and payload 1601;
// every payload's records and images (JudgePayload); sizes within the
// installer's limits; stray resources; and the digests: every part has its
// SHA256SUMS line and no line names a payload the patch does not hold, and
// with hash each part's digest is its line's (pack compares them itself,
// as it writes).
[[nodiscard]] PatchVerdict JudgePatch(const JudgeRequest& request);

// Why the installer would refuse to start over its own file (the check it
// makes at start-up: a file changed after packing, a damaged download), as
// a problem of kInstallerLabel; none when the checksum matches or is 0,
// which was never stamped and is not checked.
Problem ChecksumProblem(const pe::ImageChecksum& checksum);

// 0x%08X, as checksums are shown.
std::string Hex32(uint32_t value);

// The problem of a part whose SHA-256 is computed where its digest file
// line says expected.
Problem DigestMismatch(const std::string& part, const std::string& expected, const std::string& computed);

}  // namespace qpatch::authoring

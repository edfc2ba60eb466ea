/*
 * Judges a patch from its bytes in memory and gathers what it finds as problems and warnings
 * instead of stopping at the first bad part. JudgePatch checks the configuration, then walks the
 * records of each payload, which fills a shared Walk with one verdict per payload and, when
 * wanted, a queue of image blocks. The queue is decoded on worker threads only after the walks are
 * done, and its failures are merged into the same verdicts. Digests are taken last and held
 * against the digest file. JudgePayload runs the same walk and decoding for a single blob.
 */
#include "authoring/ship/patch_check.h"

#include <algorithm>
#include <cstdio>

#include "authoring/ship/record_text.h"
#include "authoring/system/limits.h"
#include "authoring/system/sha256.h"
#include "authoring/system/work_pool.h"
#include "format/config.h"
#include "format/gate.h"
#include "format/image_header.h"
#include "format/patch_folder.h"
#include "format/record.h"
#include "stream/block_stream.h"

namespace qpatch::authoring {
namespace {

// The problem each of the image walk's faults is (format/image_header.h).
ProblemCode ImageFaultCode(int fault) {
  // Called only with a fault other than IMAGE_OK, so the default stands for codes without a case
  // of their own here.
  switch (fault) {
    case IMAGE_CUT_HEADER:
      return ProblemCode::kImageCutHeader;
    case IMAGE_NO_BLOCK_SIZE:
      return ProblemCode::kImageNoBlockSize;
    case IMAGE_TOO_MANY_BLOCKS:
      return ProblemCode::kImageTooManyBlocks;
    case IMAGE_CUT_TABLE:
      return ProblemCode::kImageCutTable;
    case IMAGE_SHORT_BLOCK:
      return ProblemCode::kImageShortBlock;
    case IMAGE_CUT_BLOCKS:
      return ProblemCode::kImageCutBlocks;
    case IMAGE_SIZE_BEYOND_BYTES:
      return ProblemCode::kImageSizeBeyondBytes;
    case IMAGE_TOO_LARGE:
      return ProblemCode::kImageTooLarge;
    default:
      return ProblemCode::kImageUnreadable;
  }
}

// One block to decode, of the record whose description is record.
struct DecodeJob {
  // Index into Walk::verdicts, and so also the payload's place in the request.
  size_t payload;
  // The record's place within its payload, which decides which damage comes first; record below
  // counts across payloads and only finds the description.
  uint32_t recordIndex;
  size_t record;  // into Walk::records
  uint64_t block;
  // Points into the payload's own bytes, which must stay readable until DecodeBlocks has run.
  const uint8_t* compressed;
  uint32_t compressedSize;
  uint32_t length;
};

// What the walks leave for DecodeBlocks. The caller sizes verdicts to the number of payloads
// before the first walk, as WalkPayload indexes it without growing it. Blocks of one record share
// one entry of records.
struct Walk {
  std::vector<PayloadVerdict> verdicts;
  std::vector<std::string> records;  // descriptions of the records that have blocks to decode
  std::vector<DecodeJob> jobs;
};

// Walks payload number index of the walk, queuing its blocks when jobs are
// wanted, and listing its records with list. Each record's bytes go to
// doneWith, when given, once walked: the walk touches a header per record
// and per block, and the pages around each would otherwise stay mapped
// until the digest's pass.
void WalkPayload(Walk& walk, size_t index, std::span<const uint8_t> blob, bool queueBlocks, bool list,
                 const std::function<void(std::span<const uint8_t>)>& doneWith = {}) {
  PayloadVerdict& verdict = walk.verdicts[index];
  // An empty payload has no bytes for the cursor to fail on, so it is made damage here; otherwise
  // it would pass as a payload of zero records.
  if (blob.empty()) {
    verdict.damage = "no record: the installer would change nothing and still record the new version";
    return;
  }
  const auto size = static_cast<uint32_t>(blob.size());
  RecordCursor cursor(blob.data(), size);
  PatchRecord record;
  uint32_t walked = 0;
  // Hands over the bytes between the last call and the cursor, that is, the record just walked;
  // the first call finds the cursor at 0 and hands over nothing. DecodeBlocks and the digest read
  // the same bytes later, so doneWith may drop pages but must leave the bytes readable.
  auto letGo = [&] {
    if (doneWith && cursor.offset() > walked) doneWith(blob.subspan(walked, cursor.offset() - walked));
    walked = cursor.offset();
  };
  while (!cursor.AtEnd()) {
    letGo();
    // Taken before Next moves the cursor, so that a failure is reported at the record that caused
    // it.
    const RecordPosition at{cursor.index(), cursor.offset()};
    // Until the walk ends, this counts the records before the current one. If the third record is
    // damaged, the early return leaves 2, which is also that record's index; DecodeBlocks compares
    // against it.
    verdict.records = at.index;
    if (cursor.Next(&record) != FAULT_NONE) {
      verdict.damage = FailureText(blob.data(), size, at, APPLY_CORRUPT);
      return;
    }
    if (!FitsShortestGameRoot(RecordName(record))) {
      verdict.damage = DescribeRecord(at.index, at.blobOffset, record, FAULT_NONE) +
                       ": its path is too long for any game folder (the installer would fail to write it "
                       "wherever the game is)";
      return;
    }
    RecordFacts facts;
    if (list)
      facts = {DisplayName(record), record.kind, cursor.headerBytes(), record.dataSize, record.offset, 0};
    // An in-place record holds no image, so its newSize stays 0 and there is nothing to queue.
    if (record.kind == RECORD_IN_PLACE) {
      if (list) verdict.recordFacts.push_back(std::move(facts));
      continue;
    }
    // Format's image walk: the head, then every block, each of which then
    // lies inside the record.
    ImageHeader header;
    int fault = DecodeImageHead(record.data, record.dataSize, &header);
    bool blockAtFault = false;
    ImageBlock block{};
    // Kept apart from walk.jobs until the whole image has been walked: a fault further on returns
    // and drops them, so no block of a faulty image is decoded.
    std::vector<DecodeJob> jobs;
    if (fault == IMAGE_OK) {
      ImageWalker walker(header, record.data, record.dataSize);
      while (fault == IMAGE_OK && !walker.AtEnd()) {
        fault = walker.Next(&block);
        // Tells a fault in a block from one in the head; only the former has a block number for
        // the message to name.
        blockAtFault = fault != IMAGE_OK;
        if (queueBlocks) {
          // walk.records.size() is the index this record's description will get when it is pushed
          // after the walk. With two descriptions there already, these jobs carry 2, so nothing
          // else may be pushed in between.
          jobs.push_back({index, at.index, walk.records.size(), block.index, record.data + block.offset,
                          block.compressedSize, block.length});
        }
      }
    }
    // Ends this payload's walk, but the jobs of its earlier records stay queued, and one that
    // fails to decode replaces this damage with its own.
    if (fault != IMAGE_OK) {
      verdict.damage = ProblemText(Problem(
          ImageFaultCode(fault), Side::kNone, DescribeRecord(at.index, at.blobOffset, record, FAULT_NONE),
          blockAtFault ? " (block " + std::to_string(block.index) + ")" : ""));
      return;
    }
    if (list) {
      facts.newSize = header.size;
      verdict.recordFacts.push_back(std::move(facts));
    }
    // A record without queued blocks gets no description, as no job would refer to it.
    if (!queueBlocks || jobs.empty()) continue;
    walk.records.push_back(DescribeRecord(at.index, at.blobOffset, record, FAULT_NONE));
    walk.jobs.insert(walk.jobs.end(), jobs.begin(), jobs.end());
  }
  // The loop releases a record only on reaching the next one, so the last is released here.
  letGo();
  verdict.records = cursor.index();
}

// Decodes every queued block on up to budget threads (0: every core); a
// block that does not decode to its length damages its payload at its
// record, unless the walk found damage earlier in the payload. Each block's
// bytes go to doneWith, when given, once decoded.
void DecodeBlocks(Walk& walk, Jobs budget,
                  const std::function<void(std::span<const uint8_t>)>& doneWith = {}) {
  // Char and not bool: vector<bool> packs its elements into shared words, and workers writing
  // neighbouring results would race.
  std::vector<char> failed(walk.jobs.size(), 0);
  // A block that does not decode is a verdict, not a failure of the run,
  // so every block is decoded; the verdicts are a byte each, so all may be
  // in flight at once.
  const size_t threads = budget.ForTasks(walk.jobs.size());
  // One buffer per worker, reused from job to job, so memory grows with the threads and not with
  // the number of blocks.
  std::vector<std::vector<uint8_t>> buffers(std::max<size_t>(threads, 1));
  (void)RunOrdered(
      walk.jobs.size(), {static_cast<int>(threads), walk.jobs.size()},
      [&](size_t j, size_t worker) {
        const DecodeJob& job = walk.jobs[j];
        std::vector<uint8_t>& buffer = buffers[worker];
        // Grows to the longest block this worker has met and never shrinks, which avoids resizing
        // between blocks of different lengths.
        buffer.resize(std::max<size_t>(buffer.size(), job.length));
        failed[j] = !DecodeBlock(job.compressed, job.compressedSize, buffer.data(), job.length, job.length);
        // Runs on the worker's thread, so with several threads doneWith must stand being called
        // concurrently.
        if (doneWith) doneWith({job.compressed, job.compressedSize});
        return Problem();
      },
      [](size_t) { return true; });
  // Merged on the calling thread in queue order, so the damage reported does not depend on which
  // worker finished first.
  for (size_t j = 0; j < walk.jobs.size(); ++j) {
    const DecodeJob& job = walk.jobs[j];
    PayloadVerdict& verdict = walk.verdicts[job.payload];
    // The earliest damage wins. If the walk stopped at record 5 and a block of record 3 fails, 5
    // <= 3 is false and record 3 takes over; a later failure in record 4 is then passed over,
    // since 3 <= 4.
    if (!failed[j] || (!verdict.damage.empty() && verdict.records <= job.recordIndex)) continue;
    verdict.records = job.recordIndex;
    verdict.damage = walk.records[job.record] + ": block " + std::to_string(job.block) +
                     " of its image does not decode to its " + std::to_string(job.length) + " bytes";
  }
}

// The parts' digests against the digest file: every part has its line, no
// line names a payload the patch does not hold, and, where computed, each
// part's digest is the one written.
void JudgeDigests(const JudgeRequest& request, PatchVerdict& verdict) {
  std::vector<FileDigest> lines;
  if (std::string e = ParseDigestText(*request.digests, lines); !e.empty()) {
    verdict.problems.push_back(PatchFileProblem(ProblemCode::kDigestFileRefused, kDigestFileName, e));
    // Without readable lines, each part would be reported as having none, so the one problem
    // stands for all.
    return;
  }
  auto expected = [&](const std::string& name) -> const FileDigest* {
    for (const FileDigest& d : lines) {
      if (d.name == name) return &d;
    }
    return nullptr;
  };
  // An empty computed digest means hashing was off; then only the presence of the line is checked.
  auto check = [&](const std::string& name, const std::string& computed) {
    const FileDigest* line = expected(name);
    if (line == nullptr) {
      verdict.problems.push_back(PatchFileProblem(ProblemCode::kNoDigestLine, name));
    } else if (!computed.empty() && computed != line->sha256) {
      verdict.problems.push_back(DigestMismatch(name, line->sha256, computed));
    }
  };
  // A missing configuration is already a problem from JudgePatch, so its line is not asked for.
  if (request.config) check(kConfigFileName, verdict.configSha256);
  for (size_t i = 0; i < request.payloads.size(); ++i) {
    check(PayloadFileName(static_cast<uint32_t>(kFirstPayloadId + i)), verdict.payloads[i].sha256);
  }
  for (const FileDigest& d : lines) {
    const PatchFileName file = ClassifyPatchFileName(d.name);
    // Payload ids run on without a gap from kFirstPayloadId. With two payloads, 1601 and 1602 are
    // held, and a line for 1603 or above names a missing one.
    if (file.kind == PatchFileKind::kPayload && file.id >= kFirstPayloadId + request.payloads.size()) {
      verdict.problems.push_back(PatchFileProblem(ProblemCode::kDigestOfMissingFile, d.name));
    }
  }
}

}  // namespace

Problem ConfigProblem(const std::string& text) {
  if (text.empty()) return PatchFileProblem(ProblemCode::kConfigEmpty, kConfigFileName);
  if (text.starts_with("\xEF\xBB\xBF"))
    return PatchFileProblem(ProblemCode::kConfigByteOrderMark, kConfigFileName);
  // Tested before the NUL search, because ASCII written as UTF-16 is full of zero bytes and would
  // otherwise be reported as holding a NUL.
  if (text.starts_with("\xFF\xFE") || text.starts_with("\xFE\xFF")) {
    return PatchFileProblem(ProblemCode::kConfigUtf16, kConfigFileName);
  }
  if (const size_t nul = text.find('\0'); nul != std::string::npos) {
    return PatchFileProblem(ProblemCode::kConfigNul, kConfigFileName, std::to_string(nul));
  }
  GateDecision atBase;
  // Well-formed text can still be useless: a problem when the gate goes on for no installed
  // version at all. atBase supplies the fields and the reason for the message.
  if (!GateGoesOnForSomeVersion(text, &atBase)) {
    const PatchConfigFields& c = atBase.config;
    Problem p = PatchFileProblem(
        ProblemCode::kConfigOverNothing, kConfigFileName,
        "target " + VersionText(c.target) + ", rule " + RuleName(c.rule) + ", base " + VersionText(c.base),
        VersionText(c.base));
    p.reason = GateDecisionText(atBase);
    return p;
  }
  return {};
}

PayloadVerdict JudgePayload(std::span<const uint8_t> blob, bool decodeBlocks) {
  Walk walk;
  walk.verdicts.resize(1);
  WalkPayload(walk, 0, blob, decodeBlocks, false);
  if (decodeBlocks) DecodeBlocks(walk, Jobs());
  return walk.verdicts[0];
}

std::string NotAPayload(std::span<const uint8_t> blob) {
  // Empty means no better explanation is known, not that the blob is sound. An empty blob is left
  // to WalkPayload's own message.
  if (blob.empty()) return {};
  PatchRecord record;
  RecordCursor cursor(blob.data(), static_cast<uint32_t>(blob.size()));
  // One readable record is enough to count as a payload; damage further on is for the walk to
  // find.
  if (cursor.Next(&record) == FAULT_NONE) return {};
  if (blob.size() >= 2 && blob[0] == 'M' && blob[1] == 'Z') {
    return "an executable image (an installer?), not a payload: qpatch unpack writes an installer's "
           "payloads out as files";
  }
  const std::string text(reinterpret_cast<const char*>(blob.data()), std::min<size_t>(blob.size(), 64));
  // The leading digit is tested first, so that other bytes are not parsed as a configuration; a
  // target of 0 counts as no configuration.
  if (blob[0] >= '0' && blob[0] <= '9' && ParsePatchConfigFields(text).target != 0) {
    return std::string("a patch configuration (") + kConfigFileName + "), not a payload";
  }
  return {};
}

Problem DigestMismatch(const std::string& part, const std::string& expected, const std::string& computed) {
  return PatchFileProblem(ProblemCode::kDigestMismatch, part, computed, expected);
}

bool JudgeDecodesBlocks(const PatchReading& reading) {
  // The order matters: installs overrules even everyBlock. After these two, a folder is decoded
  // only when it has no digests, and an installer unless its checksum matches.
  if (reading.installs) return false;
  if (reading.everyBlock) return true;
  if (!reading.installer) return !reading.digests;
  return reading.checksum != pe::ChecksumState::kMatches;
}

PatchVerdict JudgePatch(const JudgeRequest& request) {
  PatchVerdict verdict;
  // A limit of 0 in the request means the installer's own limit.
  const uint64_t maxPayload = request.maxPayloadBytes ? request.maxPayloadBytes : kMaxInstallerPayloadBytes;
  const uint64_t maxPatch = request.maxPatchBytes ? request.maxPatchBytes : kMaxInstallerPatchBytes;
  const bool hash = request.hash;
  uint64_t total = 0;
  if (!request.config) {
    verdict.problems.push_back(
        PatchFileProblem(ProblemCode::kConfigMissing, kConfigFileName, std::to_string(kConfigResourceId)));
  } else {
    const std::string text(reinterpret_cast<const char*>(request.config->data()), request.config->size());
    if (Problem p = ConfigProblem(text); !p.empty()) verdict.problems.push_back(std::move(p));
    if (hash) verdict.configSha256 = Sha256Hex(*request.config);
    total += request.config->size();
  }
  if (request.payloads.empty()) {
    verdict.problems.push_back(PatchFileProblem(ProblemCode::kFirstPayloadMissing, PayloadFileName(kFirstPayloadId)));
  }
  for (const std::string& what : request.stray) {
    verdict.problems.push_back(PatchFileProblem(ProblemCode::kStrayResource, kInstallerLabel, what));
  }
  Walk walk;
  walk.verdicts.resize(request.payloads.size());
  for (size_t i = 0; i < request.payloads.size(); ++i) {
    WalkPayload(walk, i, request.payloads[i], request.decodeBlocks, request.listRecords, request.doneWith);
  }
  // Must come before the verdicts are moved out, as decoding still writes damage into them.
  if (request.decodeBlocks) DecodeBlocks(walk, request.threads, request.doneWith);
  verdict.payloads = std::move(walk.verdicts);
  for (size_t i = 0; i < request.payloads.size(); ++i) {
    const std::string name = PayloadFileName(static_cast<uint32_t>(kFirstPayloadId + i));
    const uint64_t size = request.payloads[i].size();
    total += size;
    // Taken before JudgeDigests, which compares it; with hash off it stays empty.
    if (hash) verdict.payloads[i].sha256 = Sha256Hex(request.payloads[i], request.doneWith);
    if (size > maxPayload) {
      verdict.problems.push_back(
          PatchFileProblem(ProblemCode::kPayloadTooLarge, name, std::to_string(size), std::to_string(maxPayload)));
    }
    if (!verdict.payloads[i].damage.empty()) {
      verdict.problems.push_back(PatchFileProblem(ProblemCode::kPayloadDamaged, name, verdict.payloads[i].damage));
    }
  }
  if (total > maxPatch) {
    verdict.problems.push_back(
        PatchFileProblem(ProblemCode::kPatchTooLarge, kInstallerLabel, std::to_string(total), std::to_string(maxPatch)));
  }
  if (request.digests) {
    JudgeDigests(request, verdict);
  } else if (request.digestsExpected) {
    // Only a warning: a patch without digests can still be installed.
    verdict.warnings.push_back(PatchFileProblem(ProblemCode::kNoDigestFile, kDigestFileName));
  }
  return verdict;
}

std::string Hex32(uint32_t value) {
  // Exactly "0x", eight digits and the terminator: 0x1A2B becomes 0x00001A2B.
  char text[11];
  std::snprintf(text, sizeof text, "0x%08X", value);
  return text;
}

Problem ChecksumProblem(const pe::ImageChecksum& checksum) {
  // Only these two states are problems; any other, a match among them, gives an empty one.
  if (checksum.state != pe::ChecksumState::kMismatch && checksum.state != pe::ChecksumState::kNotAnImage) return {};
  return PatchFileProblem(ProblemCode::kChecksumProblem, kInstallerLabel, Hex32(checksum.stored),
                          Hex32(checksum.computed));
}

}  // namespace qpatch::authoring

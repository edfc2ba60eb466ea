// The judge of whether the installer would install a patch, on patches of
// real LZMA images: what every command's verdict rests on.
#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "authoring/builder/patch_builder.h"
#include "authoring/ship/patch_check.h"
#include "authoring/system/file_io.h"
#include "authoring/system/sha256.h"
#include "format/image_header.h"
#include "format/patch_folder.h"
#include "format/record.h"
#include "tests/authoring/tree_fixture.h"
#include "tests/support/block_image.h"

namespace qpatch::authoring {
namespace {

using testing::Bytes;

Bytes WholeRecord(std::u16string_view name, const Bytes& image) {
  Bytes record;
  AppendRecordHeader(record, RECORD_WHOLE_FILE, name, image.size(), 0);
  record.insert(record.end(), image.begin(), image.end());
  return record;
}

Bytes InPlaceRecord(std::u16string_view name, const Bytes& data) {
  Bytes record;
  AppendRecordHeader(record, RECORD_IN_PLACE, name, data.size(), 0);
  record.insert(record.end(), data.begin(), data.end());
  return record;
}

// record (a whole-file record of image) with the first LZMA byte of the
// image's last block changed: the range coder's first byte is always 0, so
// the block no longer decodes, while every size in the layout still fits.
Bytes SpoilLastBlock(Bytes record, const Bytes& image) {
  ImageHeader header;
  EXPECT_EQ(DecodeImageHeader(image.data(), image.size(), &header), IMAGE_OK);
  uint64_t at = ImageHeadBytes(header.blockCount);
  for (uint64_t k = 0; k + 1 < header.blockCount; ++k) at += ImageTableEntry(image.data() + kImageHeaderBytes, k);
  record[record.size() - image.size() + at + kBlockPropsBytes] ^= 0x40;
  return record;
}

// A patch as a folder would hold it: config.txt, payloads, SHA256SUMS.
struct Patch {
  std::optional<std::string> config = std::string("1.0.1.0 = 1.0.0.0\r\nd\r\n");
  std::vector<Bytes> payloads;
  std::vector<std::string> stray;
  std::optional<std::string> digests;  // set by Digests()

  void Digests() {
    std::vector<FileDigest> lines;
    if (config) lines.push_back({Sha256Hex({reinterpret_cast<const uint8_t*>(config->data()), config->size()}), kConfigFileName});
    for (size_t i = 0; i < payloads.size(); ++i) {
      lines.push_back({Sha256Hex(payloads[i]), PayloadFileName(static_cast<uint32_t>(kFirstPayloadId + i))});
    }
    digests = MakeDigestText(lines);
  }

  PatchVerdict Judge(bool decode = false, uint64_t maxPayload = 0, uint64_t maxPatch = 0) const {
    JudgeRequest request;
    if (config) request.config = std::span(reinterpret_cast<const uint8_t*>(config->data()), config->size());
    for (const Bytes& p : payloads) request.payloads.emplace_back(p.data(), p.size());
    request.stray = stray;
    request.digests = digests;
    request.digestsExpected = true;
    request.hash = true;
    request.decodeBlocks = decode;
    request.maxPayloadBytes = maxPayload;
    request.maxPatchBytes = maxPatch;
    return JudgePatch(request);
  }
};

TEST(Judge, EachFaultNamesItsFileAndWhy) {
  const Bytes data = testing::SampleData(300000, 7);
  const Bytes image = testing::MakeBlockImage(data, 65536);
  const Bytes good = WholeRecord(u"Data/a.dat", image);
  const Bytes inPlace = InPlaceRecord(u"Data/p.pak", {1, 2, 3});
  const Bytes flipped = SpoilLastBlock(good, image);

  struct Case {
    const char* name;
    std::function<void(Patch&)> make;
    const char* part;  // null: installs
    const char* why;   // a part of the reason
    bool decode = false;
    uint64_t maxPayload = 0, maxPatch = 0;
  };
  const Case cases[] = {
      {"whole", [](Patch&) {}, nullptr, nullptr},
      {"no configuration", [](Patch& p) { p.config.reset(); }, "config.txt", "missing"},
      {"empty configuration", [](Patch& p) { p.config = ""; }, "config.txt", "empty"},
      {"byte-order mark", [](Patch& p) { p.config = "\xEF\xBB\xBF" "1.0.1.0 = 1.0.0.0\r\nd\r\n"; }, "config.txt",
       "byte-order mark"},
      {"rule none", [](Patch& p) { p.config = "1.0.1.0 1.0.0.0\r\nd\r\n"; }, "config.txt", "over no installed version"},
      {"target below base", [](Patch& p) { p.config = "1.0.0.0 = 1.0.1.0\r\nd\r\n"; }, "config.txt",
       "over no installed version"},
      {"no payload", [](Patch& p) { p.payloads.clear(); }, "payload-1601.bin", "missing"},
      {"an empty later payload", [](Patch& p) { p.payloads.push_back({}); }, "payload-1602.bin", "no record"},
      {"a cut payload", [](Patch& p) { p.payloads[0].pop_back(); }, "payload-1601.bin", "APPLY_CORRUPT"},
      {"an unsafe name", [](Patch& p) { p.payloads[0] = InPlaceRecord(u"..\\x.dat", {1}); }, "payload-1601.bin",
       "APPLY_CORRUPT"},
      {"a stray resource", [](Patch& p) { p.stray.push_back("\"QPATCH\" 1604"); }, kInstallerLabel, "never read"},
      {"flipped LZMA data, decoded", [&](Patch& p) { p.payloads[0] = flipped; }, "payload-1601.bin",
       "does not decode", true},
      {"a payload over the installer's limit", [](Patch&) {}, "payload-1601.bin", "more than an installer carries",
       false, 1000},
      {"the whole patch over it", [](Patch&) {}, kInstallerLabel, "two patches", false, 0, 1000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Patch patch;
    patch.payloads = {good};
    patch.payloads[0].insert(patch.payloads[0].end(), inPlace.begin(), inPlace.end());
    c.make(patch);
    patch.Digests();
    const PatchVerdict verdict = patch.Judge(c.decode, c.maxPayload, c.maxPatch);
    if (c.part == nullptr) {
      EXPECT_TRUE(verdict.installs()) << ProblemText(verdict.problems[0]);
      ASSERT_EQ(verdict.payloads.size(), 1u);
      EXPECT_EQ(verdict.payloads[0].records, 2u);
      EXPECT_EQ(verdict.payloads[0].damage, "");
      continue;
    }
    ASSERT_FALSE(verdict.installs());
    bool found = false;
    for (const Problem& p : verdict.problems) found = found || (p.path == c.part && ProblemWhy(p).find(c.why) != std::string::npos);
    EXPECT_TRUE(found) << ProblemText(verdict.problems[0]);
  }
}

TEST(Judge, OnlyDecodingFindsDamageInsideTheCompressedData) {
  const Bytes image = testing::MakeBlockImage(testing::SampleData(200000, 3), 65536);
  const Bytes flipped = SpoilLastBlock(WholeRecord(u"a.dat", image), image);
  const PayloadVerdict walked = JudgePayload(flipped);
  EXPECT_EQ(walked.damage, "");
  const PayloadVerdict decoded = JudgePayload(flipped, true);
  EXPECT_NE(decoded.damage.find("record 0 (whole \"a.dat\")"), std::string::npos) << decoded.damage;
  EXPECT_NE(decoded.damage.find("block 3 of its image does not decode"), std::string::npos) << decoded.damage;
  EXPECT_EQ(decoded.records, 0u);
  // Damage the walk finds earlier in the payload is the one told.
  Bytes cutFirst = InPlaceRecord(u"b.dat", {1, 2});
  cutFirst.pop_back();
  Bytes both = flipped;
  both.insert(both.end(), cutFirst.begin(), cutFirst.end());
  EXPECT_NE(JudgePayload(both, true).damage.find("block 3"), std::string::npos);
  // The same verdict whatever the decoders' threads (0: every core).
  std::vector<std::string> verdicts;
  for (const int threads : {1, 2, 0}) {
    SCOPED_TRACE(threads);
    JudgeRequest request;
    request.payloads.emplace_back(flipped.data(), flipped.size());
    request.decodeBlocks = true;
    request.threads = Jobs(threads);
    std::string texts;
    for (const Problem& p : JudgePatch(request).problems) texts += ProblemText(p) + "\n";
    EXPECT_NE(texts.find("block 3 of its image does not decode"), std::string::npos) << texts;
    verdicts.push_back(texts);
  }
  EXPECT_EQ(verdicts[1], verdicts[0]);
  EXPECT_EQ(verdicts[2], verdicts[0]);
}

// A caller whose payloads are mappings lets their pages go as the judge
// hands them back: every byte of a payload's digest in order, in pieces
// (a payload of several megabytes is more than one), and each decoded
// block; never a byte of the configuration, which is no mapping. The
// verdict is the one judged without it.
TEST(Judge, HandsBackWhatItHasReadOfThePayloadsOnly) {
  std::mt19937 random(7);
  Bytes noise(3u << 20);
  for (uint8_t& b : noise) b = static_cast<uint8_t>(random());
  const Bytes image = testing::MakeBlockImage(testing::SampleData(300000, 5), 65536);
  const std::vector<Bytes> payloads = {InPlaceRecord(u"big.dat", noise), WholeRecord(u"a.dat", image)};
  const std::string config = "1.0.1.0 = 1.0.0.0\r\nd\r\n";
  JudgeRequest request;
  request.config = std::span(reinterpret_cast<const uint8_t*>(config.data()), config.size());
  for (const Bytes& p : payloads) request.payloads.emplace_back(p);
  request.hash = true;
  request.decodeBlocks = true;
  const PatchVerdict without = JudgePatch(request);
  std::mutex mutex;
  std::vector<std::span<const uint8_t>> handed;
  request.doneWith = [&](std::span<const uint8_t> part) {
    std::lock_guard lock(mutex);
    handed.push_back(part);
  };
  const PatchVerdict with = JudgePatch(request);
  EXPECT_TRUE(with.installs());
  ASSERT_EQ(with.payloads.size(), without.payloads.size());
  for (size_t i = 0; i < with.payloads.size(); ++i) EXPECT_EQ(with.payloads[i].sha256, without.payloads[i].sha256);
  // Each payload is handed back twice from its start to its end, first by
  // the walk, a record at a time (one each here), then by the digest, in
  // pieces; the blocks lie inside the image's record.
  for (size_t i = 0; i < payloads.size(); ++i) {
    const uint8_t* begin = payloads[i].data();
    const uint8_t* end = begin + payloads[i].size();
    const uint8_t* next = end;
    std::vector<size_t> passes;  // the parts of each pass from begin to end
    size_t blocks = 0;
    for (const auto& part : handed) {
      if (part.data() < begin || part.data() >= end) continue;
      EXPECT_LE(part.data() + part.size(), end);
      if (part.data() == begin) {
        EXPECT_EQ(next, end) << "payload " << i << ": a pass that stopped short";
        passes.push_back(0);
        next = begin;
      }
      if (part.data() == next) {
        next += part.size();
        ++passes.back();
      } else {
        ++blocks;
      }
    }
    EXPECT_EQ(next, end) << "payload " << i;
    EXPECT_EQ(passes, (std::vector<size_t>{1, i == 0 ? 4u : 1u})) << "payload " << i;
    if (i == 1) {
      EXPECT_GE(blocks, 4u);
    }
  }
  for (const auto& part : handed) {
    const bool inConfig = part.data() >= request.config->data() &&
                          part.data() < request.config->data() + request.config->size();
    EXPECT_FALSE(inConfig);
  }
}

TEST(Judge, DigestsTellAChangedOrLostFile) {
  const Bytes payload = InPlaceRecord(u"a.dat", {1, 2, 3});
  struct Case {
    const char* name;
    std::function<void(Patch&)> change;  // after the digests are taken
    const char* part;  // null: installs
    const char* why;
  };
  const Case cases[] = {
      {"as built", [](Patch&) {}, nullptr, nullptr},
      {"a byte changed", [](Patch& p) { p.payloads[1][3] ^= 1; }, "payload-1602.bin", "its SHA-256 is"},
      {"config.txt changed", [](Patch& p) { *p.config += " "; }, "config.txt", "its SHA-256 is"},
      {"the last payload lost", [](Patch& p) { p.payloads.pop_back(); }, "payload-1602.bin", "cut short"},
      {"a payload added", [&](Patch& p) { p.payloads.push_back(payload); }, "payload-1603.bin", "has no line"},
      {"not a digest file", [](Patch& p) { p.digests = "hello\n"; }, "SHA256SUMS", "line 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Patch patch;
    patch.payloads = {payload, payload};
    patch.Digests();
    c.change(patch);
    const PatchVerdict verdict = patch.Judge();
    if (c.part == nullptr) {
      EXPECT_TRUE(verdict.installs());
      EXPECT_TRUE(verdict.warnings.empty());
      continue;
    }
    ASSERT_EQ(verdict.problems.size(), 1u) << ProblemText(verdict.problems[0]);
    EXPECT_EQ(verdict.problems[0].path, c.part);
    EXPECT_NE(ProblemWhy(verdict.problems[0]).find(c.why), std::string::npos) << ProblemText(verdict.problems[0]);
  }
  // A folder without digests installs, with a warning.
  Patch handMade;
  handMade.payloads = {payload};
  const PatchVerdict verdict = handMade.Judge();
  EXPECT_TRUE(verdict.installs());
  ASSERT_EQ(verdict.warnings.size(), 1u);
  EXPECT_EQ(verdict.warnings[0].path, "SHA256SUMS");
}

TEST(Judge, WhatIsPlainlyNoPayload) {
  const std::string config = "1.0.1.0 = 1.0.0.0\r\nd\r\n";
  const Bytes mz = {'M', 'Z', 0x90, 0, 3, 0, 0, 0};
  const Bytes text(config.begin(), config.end());
  EXPECT_NE(NotAPayload(mz).find("executable image"), std::string::npos);
  EXPECT_NE(NotAPayload(text).find("config.txt"), std::string::npos);
  // A payload is never taken for one, whatever its first bytes.
  Bytes mzName;
  AppendRecordHeader(mzName, 'M', std::u16string(0x5A, u'a'), 0, 0);
  ASSERT_EQ(mzName[1], 'Z');
  EXPECT_EQ(NotAPayload(mzName), "");
  EXPECT_EQ(NotAPayload(InPlaceRecord(u"a", {1})), "");
}

// Build stops as soon as its payloads pass what one installer carries (a
// small limit here), leaving no folder; under the limit the folder it
// writes carries SHA256SUMS and passes the judge.
TEST(Judge, BuildStopsAtTheInstallersLimit) {
  const ScratchFolder dir("limit");
  for (const char* tree : {"old", "new"}) GameTree(dir / tree);
  WriteTreeFile(dir / "old" / "a.dat", testing::SampleData(200000, 1));
  WriteTreeFile(dir / "new" / "a.dat", testing::SampleData(200000, 2));
  BuildOptions options = OneStepBuild(dir / "old", dir / "new", dir / "patch", "1.0.1.0 = 1.0.0.0\r\nd\r\n");
  options.maxPatchSize = 50000;
  BuildSummary summary;
  const BuildResult over = BuildPatch(options, summary);
  EXPECT_EQ(over.code, EXIT_BUILD_BAD_INPUT);
  EXPECT_NE(ProblemText(over.problem).find("ship two patches through an intermediate version"),
            std::string::npos)
      << ProblemText(over.problem);
  EXPECT_FALSE(fs::exists(dir / "patch"));

  options.maxPatchSize = kMaxInstallerPatchBytes;
  ASSERT_EQ(BuildPatch(options, summary).code, EXIT_BUILD_OK);
  PatchFolder folder;
  ASSERT_EQ(ReadPatchFolder(dir / "patch", folder), "");
  ASSERT_FALSE(folder.digests.empty());
  std::string config, digests, payload;
  ASSERT_TRUE(ReadWholeFile(folder.config, config) && ReadWholeFile(folder.digests, digests) &&
              ReadWholeFile(folder.payloads[0], payload));
  JudgeRequest request;
  request.config = std::span(reinterpret_cast<const uint8_t*>(config.data()), config.size());
  request.payloads = {std::span(reinterpret_cast<const uint8_t*>(payload.data()), payload.size())};
  request.digests = digests;
  request.hash = true;
  request.decodeBlocks = true;
  const PatchVerdict verdict = JudgePatch(request);
  EXPECT_TRUE(verdict.installs()) << ProblemText(verdict.problems[0]);
}

}  // namespace
}  // namespace qpatch::authoring

// The patch report's files and page from made-up reports: how records
// become files, the shifted-content hint, escaping of every name and text,
// and the grouping of the smallest rows.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "authoring/builder/patch_builder.h"
#include "authoring/release/report_page.h"
#include "authoring/ship/patch_report.h"
#include "format/record.h"
#include "tests/authoring/tree_fixture.h"

namespace qpatch::authoring {
namespace {

// Feeds hand-made record facts through ListFiles, ShiftedFrom and MakeReportPage, and ends with
// one real build whose summary and folder are joined in a page. The helpers stack: Whole and
// InPlace make records, Payload sums them into a payload, and ReportOf runs ListFiles and fills
// the totals that the page is checked against. Header sizes are computed from the name's length,
// so the byte sums in the tests can be worked out by hand. Pages are checked by searching their
// HTML, which ties these tests to its exact attributes and wording.
RecordFacts Whole(const std::string& name, uint64_t dataSize, uint64_t newSize) {
  return {name, RECORD_WHOLE_FILE, static_cast<uint32_t>(11 + 2 * name.size()), dataSize, 0, newSize};
}
// The fixed part is eight bytes more than a whole record's, the width of the 64-bit offset. The
// last field, the new size, stays 0, since a run says nothing about how long the finished file is.
RecordFacts InPlace(const std::string& name, uint64_t offset, uint64_t length) {
  return {name, RECORD_IN_PLACE, static_cast<uint32_t>(19 + 2 * name.size()), length, offset, 0};
}

// The size counts every record, even those past read, as a damaged payload still takes up all its
// bytes. A test makes damage by passing a read smaller than the number of records. The sum has to
// be taken before records is moved from.
PayloadReport Payload(std::vector<RecordFacts> records, uint32_t read) {
  PayloadReport p;
  for (const RecordFacts& r : records) p.size += r.headerBytes + r.dataSize;
  p.verdict.records = read;
  p.verdict.recordFacts = std::move(records);
  return p;
}

TEST(ListFiles, TakesEachFilesRecordsTogetherLargestFirst) {
  // Across two payloads: a file created whole and then patched in place,
  // one patched in place in both, and records past the damage left out.
  const std::vector<PayloadReport> payloads = {
      Payload({Whole("a.dat", 100, 4000), InPlace("b.pak", 10, 50), InPlace("a.dat", 5000, 30)}, 3),
      Payload({InPlace("b.pak", 1000, 20), Whole("c.txt", 40, 90), Whole("lost.txt", 999, 9)}, 2),
  };
  const std::vector<FileReport> files = ListFiles(payloads);
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(files[0].name, "a.dat");
  EXPECT_TRUE(files[0].whole);
  EXPECT_EQ(files[0].records, 2u);
  // 121 bytes for the whole record and 59 for the run make 180, which puts a.dat ahead of b.pak
  // with 79 + 49 = 128 and c.txt with 61.
  EXPECT_EQ(files[0].bytes, (11 + 10 + 100) + (19 + 10 + 30u));
  EXPECT_EQ(files[0].headerBytes, 21u + 29u);
  EXPECT_TRUE(files[0].newSizeKnown);
  EXPECT_EQ(files[0].newSize, 5030u);  // the run written past the image's end
  // Only the in-place record becomes a run; the whole one sets the whole flag instead.
  ASSERT_EQ(files[0].runs.size(), 1u);

  EXPECT_EQ(files[1].name, "b.pak");
  EXPECT_FALSE(files[1].whole);
  EXPECT_FALSE(files[1].newSizeKnown);
  // With in-place records alone the size is just a lower bound, the furthest end of a run: 1000 +
  // 20. That is why newSizeKnown is false.
  EXPECT_EQ(files[1].newSize, 1020u);
  ASSERT_EQ(files[1].runs.size(), 2u);
  EXPECT_EQ(files[1].runs[1].offset, 1000u);
  EXPECT_EQ(files[1].runs[1].length, 20u);

  EXPECT_EQ(files[2].name, "c.txt");
  uint64_t sum = 0;
  for (const FileReport& f : files) sum += f.bytes;
  // Nothing is lost or counted twice: the payloads hold 259 + 1136 bytes, and without the 1026 of
  // lost.txt the files add up to 369.
  EXPECT_EQ(sum, payloads[0].size + payloads[1].size - (11 + 16 + 999));
}

TEST(ShiftedFrom, FindsWhereTheRunsCoverTheRestOfTheFile) {
  constexpr uint64_t kMiB = 1 << 20;
  struct Case {
    const char* name;
    std::vector<FileRun> runs;
    uint64_t size;
    bool shifted;
    uint64_t offset;
  };
  // The cases close in on the share of the rest that has to be covered. In the pieces case 3600 of
  // the 4096 KiB after 2 MiB are rewritten, about 88 %, which is enough. In the three quarters
  // case the runs from 6 MiB on cover 3 of 4 MiB, which is not, so the answer moves on to 8 MiB,
  // where all of the rest is covered. Full cover alone does not do either: a tail of 640 KiB in 10
  // MiB and a file of 4000 bytes give no hint.
  const std::vector<Case> cases = {
      {"rewritten from the middle on", {{100, 10}, {4 * kMiB, 6 * kMiB}}, 10 * kMiB, true, 4 * kMiB},
      {"in pieces that cover 90 % of the rest",
       {{2 * kMiB, 900 * 1024}, {3 * kMiB, 900 * 1024}, {4 * kMiB, 900 * 1024}, {5 * kMiB, 900 * 1024}},
       6 * kMiB,
       true,
       2 * kMiB},
      {"runs out of order", {{8 * kMiB, 2 * kMiB}, {5 * kMiB, 3 * kMiB}}, 10 * kMiB, true, 5 * kMiB},
      {"scattered small changes", {{0, 100}, {kMiB, 100}, {5 * kMiB, 100}}, 10 * kMiB, false, 0},
      {"only the last bytes, under a tenth", {{9600 * 1024, 640 * 1024}}, 10 * kMiB, false, 0},
      {"a small file rewritten", {{0, 4000}}, 4000, false, 0},
      {"three quarters of the rest is too little, the last fifth is rewritten",
       {{2 * kMiB, kMiB}, {6 * kMiB, kMiB}, {8 * kMiB, 2 * kMiB}},
       10 * kMiB,
       true,
       8 * kMiB},
      {"no runs", {}, 10 * kMiB, false, 0},
  };
  for (const Case& c : cases) {
    FileReport file;
    file.runs = c.runs;
    uint64_t offset = 0;
    EXPECT_EQ(ShiftedFrom(file, c.size, offset), c.shifted) << c.name;
    // Without a shift the offset has no meaning, so it is not compared.
    if (c.shifted) {
      EXPECT_EQ(offset, c.offset) << c.name;
    }
  }
}

InspectReport ReportOf(std::vector<PayloadReport> payloads) {
  InspectReport r;
  r.kind = "patch folder";
  r.payloads = std::move(payloads);
  // ListFiles reads the payloads from the report, so they must have been moved there first. Below,
  // payloadBytes takes in unread records while records counts only those read.
  r.files = ListFiles(r.payloads);
  for (const PayloadReport& p : r.payloads) {
    r.install.payloadBytes += p.size;
    r.install.records += p.verdict.records;
  }
  return r;
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(ReportPage, EscapesEveryNameAndText) {
  // The name has all five characters that need escaping, quotes included, because names also go
  // into attributes such as data-name.
  const std::string name = "Data/<img src=x onerror=\"alert(1)\">&'.pak";
  InspectReport r = ReportOf({Payload({InPlace(name, 0, 5), Whole("<b>bold</b>", 10, 20)}, 2)});
  r.problems.push_back(Problem(ProblemCode::kNotWritten, Side::kNone, "</li><script>x()</script>"));
  const std::string page = MakeReportPage({"<patch>", &r, nullptr});
  for (const char* raw : {"<img", "<b>bold", "<script>x", "<patch>", "onerror=\"alert"}) {
    EXPECT_EQ(page.find(raw), std::string::npos) << raw;
  }
  EXPECT_NE(page.find("Data/&lt;img src=x onerror=&quot;alert(1)&quot;&gt;&amp;&#39;.pak"),
            std::string::npos);
  EXPECT_NE(page.find("problem: &lt;/li&gt;&lt;script&gt;x()&lt;/script&gt;: cannot be written"),
            std::string::npos);
  // The page's own script is the only one.
  EXPECT_EQ(Count(page, "<script"), 1u);
}

TEST(ReportPage, GroupsTheSmallestRowsAndSaysHowMany) {
  std::vector<RecordFacts> records;
  const size_t files = kMaxFileRows + 500;
  // Each file is larger than the one before, so the grouped ones are known: f0 to f500.
  for (size_t i = 0; i < files; ++i) records.push_back(Whole("f" + std::to_string(i), 1000 + i, 2000));
  const InspectReport r = ReportOf({Payload(records, static_cast<uint32_t>(files))});
  const std::string page = MakeReportPage({"patch", &r, nullptr});
  // The group takes one of the kMaxFileRows rows itself, which leaves one fewer for single files
  // and 501 files to group.
  EXPECT_EQ(Count(page, "<tr data-name="), kMaxFileRows - 1);
  EXPECT_EQ(Count(page, "data-kind=\"grouped\""), 1u);
  EXPECT_NE(page.find("data-files=\"501\"><td>501 smaller files, grouped"), std::string::npos);
  uint64_t sum = 0;
  for (size_t at = page.find(" data-bytes=\""); at != std::string::npos;
       at = page.find(" data-bytes=\"", at + 1)) {
    // The search text is 13 characters long, so the number starts right after it, and stoull stops
    // at the closing quote. The sum matches only if the grouped row carries the bytes of all its
    // files.
    sum += std::stoull(page.substr(at + 13));
  }
  EXPECT_EQ(sum, r.install.payloadBytes);
}

TEST(ReportPage, DamagedPayloadsBytesAfterTheDamageHaveARowOfTheirOwn) {
  // Three records in the payload, the last one past the damage.
  const InspectReport r =
      ReportOf({Payload({Whole("a", 100, 200), Whole("b", 50, 60), Whole("c", 70, 80)}, 2)});
  // The row holds what the listed files leave of the payload: 259 - 113 - 63 = 83 bytes, the
  // header and data of c.
  const std::string page = MakeReportPage({"patch", &r, nullptr});
  EXPECT_NE(page.find("data-kind=\"unread\" data-bytes=\"" + std::to_string(11 + 2 + 70) + "\""),
            std::string::npos);
}

TEST(ReportPage, HintsWhereContentShifted) {
  constexpr uint64_t kMiB = 1 << 20;
  // The runs from offset 0 cover only about 7 of 10 MiB, too little for a hint there; from 3 MiB
  // on everything is rewritten.
  const InspectReport r =
      ReportOf({Payload({InPlace("Data/pack.pak", 0, 10), InPlace("Data/pack.pak", 3 * kMiB, 7 * kMiB)}, 2)});
  const std::string page = MakeReportPage({"patch", &r, nullptr});
  EXPECT_NE(
      page.find("<p class=\"hint\">content shifted at offset 3145728: bytes from here on are rewritten; "
                "appending instead of inserting keeps later patches small</p>"),
      std::string::npos);
  EXPECT_EQ(Count(page, "<rect data-offset="), 2u);
}

TEST(ReportPage, TellsEachOldTreeAndEachFilesOldSizesFromABuild) {
  const ScratchFolder dir("report-trees");
  // a.pak changes in place from both trees; b.txt is new to the first tree
  // and longer in the second; c.txt is the same in the first and changed in
  // the second; d.txt is only in the first, so it is left behind; the game
  // exe is the same in both.
  GameTree(dir / "old1", "1.0.0.0");
  GameTree(dir / "old2", "1.0.0.5");
  GameTree(dir / "new");
  const std::string pak(200000, 'p');
  std::string changed = pak;
  changed[1000] = 'q';
  for (const char* tree : {"old1", "old2"}) WriteTreeFile(dir / tree / "Data" / "a.pak", pak);
  WriteTreeFile(dir / "new" / "Data" / "a.pak", changed);
  WriteTreeFile(dir / "old2" / "Data" / "b.txt", std::string(900, 'b'));
  WriteTreeFile(dir / "new" / "Data" / "b.txt", std::string(500, 'B'));
  WriteTreeFile(dir / "old1" / "Data" / "c.txt", "same");
  WriteTreeFile(dir / "old2" / "Data" / "c.txt", "SAME");
  WriteTreeFile(dir / "new" / "Data" / "c.txt", "same");
  WriteTreeFile(dir / "old1" / "Data" / "d.txt", "gone");
  BuildOptions options =
      OneStepBuild(dir / "old1", dir / "new", dir / "patch", "1.0.1.0 <= 1.0.0.5\r\nx\r\n");
  options.oldRoots.push_back(dir / "old2");
  // An index into oldRoots: old2, appended just above, has the higher version.
  options.newestOld = 1;
  BuildSummary summary;
  const BuildResult built = BuildPatch(options, summary);
  ASSERT_TRUE(built.problem.empty()) << ProblemText(built.problem);

  // Per tree: missing, longer, changed, same, left behind.
  using Row = std::vector<uint64_t>;
  // In the second row b.txt counts as longer, 900 bytes against 500, and not as changed too, so
  // the two changed files are a.pak and c.txt.
  const Row expected[] = {{1, 0, 1, 2, 1}, {0, 1, 2, 1, 0}};
  ASSERT_EQ(summary.trees.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    const OldTreeSummary& t = summary.trees[i];
    EXPECT_EQ((Row{t.missing, t.longer, t.changed, t.same, t.leftBehind}), expected[i]) << "tree " << i;
  }
  // Keyed by name, so the order of oldSizes does not matter. Each list has one entry per old tree,
  // in the order of oldRoots, with kNoOldFile where the tree lacks the file. Files the patch does
  // not write, such as d.txt, must be absent.
  std::map<std::string, std::vector<uint64_t>> sizes;
  for (const OldSizes& f : summary.oldSizes) sizes[f.name] = f.sizes;
  const std::map<std::string, std::vector<uint64_t>> expectedSizes = {
      {"Data/a.pak", {200000, 200000}}, {"Data/b.txt", {kNoOldFile, 900}}, {"Data/c.txt", {4, 4}}};
  EXPECT_EQ(sizes, expectedSizes);

  const InspectResult read = Inspect(options.patchDir);
  ASSERT_TRUE(read.problem.empty()) << ProblemText(read.problem);
  // The versions are packed one part to a byte: 0x01000005 is shown as 1.0.0.5. The facts only
  // point to the summary, which has to outlive them.
  const BuildFacts facts{&summary, {{"old1", 0x01000000}, {"old2", 0x01000005}}, "new"};
  const std::string page = MakeReportPage({"patch", &read.report, &facts});
  EXPECT_NE(page.find("<tr data-version=\"1.0.0.5\" data-missing=\"0\" data-longer=\"1\" data-changed=\"2\" "
                      "data-same=\"1\" data-left-behind=\"0\">"),
            std::string::npos);
  EXPECT_NE(page.find("<td class=\"n\">none / 900</td>"), std::string::npos);
  EXPECT_NE(page.find("<td class=\"n\">200,000 / 200,000</td>"), std::string::npos);
  EXPECT_NE(page.find("id=\"cost\""), std::string::npos);
}

}  // namespace
}  // namespace qpatch::authoring

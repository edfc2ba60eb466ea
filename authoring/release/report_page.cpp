/*
 * Builds one self-contained HTML page about a patch from an inspection report and, when given, the
 * facts of the build that made it, then writes it to disk. MakeReportPage indexes the build's
 * per-file facts by name, and the Add functions then append their sections to a single string in
 * page order. The indexes hold pointers into the caller's summary, so the input must stay
 * unchanged for the whole call. Without a build, the sections and columns that need one are left
 * out. The inline script sorts and filters by the data- attributes, so their names must change
 * together with it. WriteReportPage writes beside the target and renames at the end.
 */
#include "authoring/release/report_page.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <map>
#include <string_view>
#include <system_error>
#include <unordered_map>

#include "authoring/system/temporary_paths.h"
#include "format/config.h"

namespace qpatch::authoring {
namespace {

// Every name and text on the page goes through here: a file name may hold
// anything but "/" and NUL.
std::string Escape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (const char c : s) {
    switch (c) {
      // The text is escaped in one pass, so the "&" of an entity written here is not escaped
      // again. With both quote characters covered, the result fits element text as well as
      // attribute values.
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// 1234567 as "1,234,567".
std::string Grouped(uint64_t n) {
  std::string digits = std::to_string(n);
  std::string out;
  for (size_t i = 0; i < digits.size(); ++i) {
    // A comma goes before a digit when the digits left, this one included, are a multiple of
    // three. Seven digits get commas at i = 1 (six left) and i = 4 (three left). The i != 0 test
    // keeps "123456" from starting with a comma.
    if (i != 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

std::string Share(uint64_t part, uint64_t whole) {
  // An empty patch or file has no bytes to divide by.
  if (whole == 0) return "0.0 %";
  // Large enough for the extreme case: 2^64 bytes of 1 print as 22 digits plus ".0 %", 26
  // characters.
  char text[32];
  std::snprintf(text, sizeof(text), "%.1f %%",
                100.0 * static_cast<double>(part) / static_cast<double>(whole));
  return text;
}

// A coordinate of the 1000-unit-wide drawings.
std::string Coord(double v) {
  char text[32];
  // SVG needs a dot here, and %f takes its decimal mark from the C locale, which is "C" until a
  // program calls setlocale.
  std::snprintf(text, sizeof(text), "%.2f", v);
  return text;
}

// The leading space lets calls be chained straight after a tag name or another attribute. The
// value is plain digits, not Grouped, because the script's Number() turns "1,234" into NaN.
std::string Attr(const char* name, uint64_t value) {
  return std::string(" ") + name + "=\"" + std::to_string(value) + "\"";
}

// The classes whole and in-place carry the same two colours three ways: fill for the SVG bars,
// color for the kind cells' text, and background for the key swatches, which are HTML spans. A
// colour change has to be made in all of them.
constexpr const char* kStyle = R"(
body{font:14px/1.4 system-ui,sans-serif;margin:1.5em auto;max-width:1100px;padding:0 1em;color:#222}
h1{font-size:1.5em;margin:0}h2{font-size:1.15em;margin:1.6em 0 .5em;border-bottom:1px solid #ccc}
.path{color:#555;margin:.2em 0 1em;word-break:break-all}
table{border-collapse:collapse}td,th{padding:2px 8px;text-align:left;vertical-align:top}
.facts th{font-weight:normal;color:#555}.trees td.n{text-align:right}
#files th,#files td{border-bottom:1px solid #eee}#files td.n{text-align:right;font-variant-numeric:tabular-nums;white-space:nowrap}#files td.k{white-space:nowrap}
#files th[data-sort]{cursor:pointer}
.whole{fill:#3b6fb6;color:#3b6fb6}.in-place{fill:#e08a1e;color:#e08a1e}
.key{display:inline-block;width:.9em;height:.9em;vertical-align:-.1em;margin:0 .3em 0 1em}
.key.whole{background:#3b6fb6}.key.in-place{background:#e08a1e}
.problem{color:#a00}.warning{color:#865400}.ok{color:#060}
svg text{font-size:12px;fill:#222}
svg.runs{width:100%;height:22px;background:#eef1f5;display:block}
svg.runs rect{fill:#e08a1e}
figure{margin:.8em 0}figcaption{word-break:break-all}.hint{margin:.2em 0;color:#865400;font-weight:bold}
#filter{margin:.3em 0;width:20em}
)";

// Sorts the table by a header's data-sort key (numbers largest first, the
// name and kind A to Z) and filters its rows by name; the row of grouped
// files stays last. Without script the page reads the same, sorted by bytes.
constexpr const char* kScript = R"(
(function(){
var t=document.getElementById('files');if(!t)return;var b=t.tBodies[0];
var f=document.getElementById('filter');f.hidden=false;
f.addEventListener('input',function(){var q=f.value.toLowerCase();
for(var r of b.rows){if(r.dataset.kind==='grouped')continue;r.hidden=q!==''&&r.dataset.name.toLowerCase().indexOf(q)<0;}});
for(var h of t.tHead.rows[0].cells){if(!h.dataset.sort)continue;h.addEventListener('click',function(e){
var k=e.currentTarget.dataset.sort,num=k!=='name'&&k!=='kind';
var rows=Array.from(b.rows),last=rows.filter(function(r){return r.dataset.kind==='grouped'||r.dataset.kind==='unread';});
rows=rows.filter(function(r){return last.indexOf(r)<0;});
rows.sort(function(x,y){var a=x.getAttribute('data-'+k)||'',c=y.getAttribute('data-'+k)||'';
return num?(Number(c)-Number(a)):a.localeCompare(c);});
for(var r of rows.concat(last))b.appendChild(r);});}
})();
)";

// What the "Other choice" and "Why" columns say about one file. When known is false the row gets
// no data-other-bytes at all, since a 0 there would read as a real size.
struct BuildChoice {
  std::string other;  // the other choice's bytes, as shown
  uint64_t otherBytes = 0;
  bool known = false;  // otherBytes holds them (at least them, in place without every block)
  std::string why;
};

// compared is null when the build's summary has no in-place entry for the file, so there are no
// two sizes to set against each other and only a reason is given.
BuildChoice ChoiceOf(const FileReport& file, const InPlaceFile* compared) {
  if (compared == nullptr) {
    if (!file.whole) return {"", 0, false, "in place"};
    return {"", 0, false,
            "whole: missing from an old tree, or shorter in NEW (in place cannot shorten a file)"};
  }
  // This test comes first: the two cases after it both describe a file that went in place. An
  // inPlaceBytes of 5000 shows as "in place 5,000".
  if (compared->sentWhole) {
    return {"in place " + Grouped(compared->inPlaceBytes), compared->inPlaceBytes, true,
            "whole: smaller than in place"};
  }
  if (compared->wholeBytesExact) {
    return {"whole " + Grouped(compared->wholeBytes), compared->wholeBytes, true,
            "in place: smaller than whole"};
  }
  // Compression of the whole image stopped early, so wholeBytes is a lower bound. The text says so
  // with its sign, but data-other-bytes carries the bare number.
  return {"whole \u2265 " + Grouped(compared->wholeBytes), compared->wholeBytes, true,
          "in place: smaller than whole could be (its image was compressed only until that was certain)"};
}

void AddFacts(std::string& out, const ReportPageInput& in) {
  const InspectReport& r = *in.report;
  // The value goes in as HTML, because some rows pass tags of their own. A caller with free text
  // must Escape it first, as the SHA-256 row does.
  auto row = [&](const char* name, const std::string& value) {
    out += "<tr><th>" + std::string(name) + "</th><td>" + value + "</td></tr>\n";
  };
  const InstallFacts& f = r.install;
  out += "<section id=\"summary\"" + Attr("data-payload-bytes", f.payloadBytes) +
         Attr("data-install-bytes", f.installBytes) + Attr("data-records", f.records) +
         Attr("data-free-space", f.freeSpace) + ">\n<table class=\"facts\">\n";
  if (r.hasConfig) {
    row("Target", VersionText(r.config.target));
    row("Rule", RuleName(r.config.rule));
    row("Base", VersionText(r.config.base));
  } else {
    row("Configuration", "<span class=\"problem\">none</span>");
  }
  if (in.build != nullptr) {
    std::vector<PackedVersion> versions;
    for (const OldTreeFacts& t : in.build->oldTrees) versions.push_back(t.version);
    // Sorted in a local copy, so the row does not depend on the order in which the old trees were
    // given. This row needs the build but not its summary, which may be null.
    std::sort(versions.begin(), versions.end());
    std::string covered;
    for (const PackedVersion v : versions) covered += (covered.empty() ? "" : ", ") + VersionText(v);
    row("Versions covered", covered);
  }
  // Without a hash both installer rows are left out, the size included.
  if (!r.imageSha256.empty()) {
    row("Installer size", Grouped(r.imageSize) + " bytes");
    row("Installer SHA-256", "<code>" + Escape(r.imageSha256) + "</code>");
  }
  row("Bytes stored", Grouped(f.payloadBytes) + " bytes in " + std::to_string(r.payloads.size()) +
                          " payload" + (r.payloads.size() == 1 ? "" : "s"));
  row("Bytes an install writes", Grouped(f.installBytes) + " bytes");
  row("Free space needed", "at most " + Grouped(f.freeSpace) +
                               " bytes (files sent whole counted as new, those written in place as "
                               "reaching their last run)");
  // Only the whole files are counted. The rest are taken as in place by subtraction, so the two
  // parts add up to the file count: 10 files with 7 whole leave 3.
  size_t whole = 0;
  for (const FileReport& file : r.files) whole += file.whole ? 1 : 0;
  row("Records", Grouped(f.records) + " for " + Grouped(r.files.size()) + " files: " + Grouped(whole) +
                     " whole, " + Grouped(r.files.size() - whole) + " in place");
  // Only problems make the state damaged; warnings do not change it.
  row("State", r.problems.empty() ? "<span class=\"ok\">whole: the installer would install all of it</span>"
                                  : "<span class=\"problem\">damaged</span>");
  out += "</table>\n</section>\n";
}

// In the command line's words: "warning: " and "problem: " before each text.
void AddProblems(std::string& out, const ReportPageInput& in) {
  const InspectReport& r = *in.report;
  // Gathers the inspection's warnings first, then the build's, as pointers into lists that outlive
  // this function. The build's are read only if its summary is there.
  std::vector<const Problem*> warnings;
  for (const Problem& w : r.warnings) warnings.push_back(&w);
  if (in.build != nullptr && in.build->summary != nullptr) {
    for (const Problem& w : in.build->summary->warnings) warnings.push_back(&w);
  }
  out += "<section id=\"problems\">\n<h2>Problems and warnings</h2>\n";
  // "None." needs both lists empty; a warning alone is enough to suppress it.
  if (warnings.empty() && r.problems.empty()) out += "<p class=\"ok\">None.</p>\n";
  out += "<ul>\n";
  for (const Problem* w : warnings)
    out += "<li class=\"warning\">warning: " + Escape(ProblemText(*w)) + "</li>\n";
  for (const Problem& p : r.problems)
    out += "<li class=\"problem\">problem: " + Escape(ProblemText(p)) + "</li>\n";
  out += "</ul>\n</section>\n";
}

// Sorted bars: the bytes by top folder, then the largest files, whole and
// in place in their colours.
void AddPicture(std::string& out, const InspectReport& r) {
  struct Bar {
    std::string label;
    uint64_t whole = 0;
    uint64_t inPlace = 0;
    uint64_t total() const { return whole + inPlace; }
  };
  // Keyed by folder name, so the bars leave the map in name order, which the stable sort below
  // keeps among folders of equal size.
  std::map<std::string, Bar> folders;
  for (const FileReport& f : r.files) {
    const size_t slash = f.name.find_first_of("/\\");
    // The key keeps its separator: "Data/maps/a.map" counts under "Data/". A folder's key
    // therefore ends in a slash or backslash and cannot collide with "(top folder)", which takes
    // names without a separator.
    Bar& bar = folders[slash == std::string::npos ? "(top folder)" : f.name.substr(0, slash + 1)];
    (f.whole ? bar.whole : bar.inPlace) += f.bytes;
  }
  std::vector<Bar> byFolder;
  for (auto& [name, bar] : folders) {
    bar.label = name;
    byFolder.push_back(bar);
  }
  std::stable_sort(byFolder.begin(), byFolder.end(),
                   [](const Bar& a, const Bar& b) { return a.total() > b.total(); });
  // The limit holds for each of the two lists. Folders past it are dropped from the drawing
  // without a row for the remainder.
  constexpr size_t kBars = 15;
  if (byFolder.size() > kBars) byFolder.resize(kBars);
  std::vector<Bar> byFile;
  // Nothing is sorted here: r.files must arrive with the largest files first for these to be the
  // largest. The grouped row in AddFiles and the undrawn strips in AddRuns rely on the same order.
  for (size_t i = 0; i < r.files.size() && i < kBars; ++i) {
    const FileReport& f = r.files[i];
    byFile.push_back({f.name, f.whole ? f.bytes : 0, f.whole ? 0 : f.bytes});
  }
  // At least 1, as it divides every bar's width. The caption above the drawing still gives the
  // real count.
  const uint64_t payload = std::max<uint64_t>(r.install.payloadBytes, 1);
  // A bar of the full payload ends at 330 + 520 = 850, leaving 150 of the 1000 units for the
  // number written after it.
  constexpr double kLabel = 330, kBarWidth = 520, kRow = 20;
  // The 2 is for the two headings. Three folders and five files make 10 rows, a drawing 200 units
  // high.
  const size_t rows = byFolder.size() + byFile.size() + 2;
  out += "<section id=\"picture\">\n<h2>Where the bytes go</h2>\n<p>Share of the " +
         Grouped(r.install.payloadBytes) +
         " payload bytes<span class=\"key whole\"></span>whole files<span class=\"key in-place\"></span>"
         "written in place</p>\n<svg id=\"bytes-map\" viewBox=\"0 0 1000 " +
         Coord(static_cast<double>(rows) * kRow) +
         "\" width=\"100%\" role=\"img\" aria-label=\"payload bytes by folder and by file\">\n";
  // The position both lambdas share: each draws at y and then moves it down one row. Their calls
  // must add up to rows, or the last ones fall outside the viewBox.
  double y = 0;
  auto heading = [&](const char* text) {
    out += "<text x=\"0\" y=\"" + Coord(y + 14) + "\" font-weight=\"bold\">" + text + "</text>\n";
    y += kRow;
  };
  auto bar = [&](const Bar& b) {
    std::string label = b.label;
    // Cut from the front, so that the file name at the end of a path stays: a 60-byte label loses
    // its first 13 bytes. The title element keeps the full name.
    if (label.size() > 48) label = "\u2026" + label.substr(label.size() - 47);
    out += "<g><title>" + Escape(b.label) + ": " + Grouped(b.total()) + " bytes</title><text x=\"0\" y=\"" +
           Coord(y + 14) + "\">" + Escape(label) + "</text>";
    double x = kLabel;
    for (const auto& [bytes, cls] : {std::pair{b.whole, "whole"}, std::pair{b.inPlace, "in-place"}}) {
      // Without this, the minimum width below would draw a sliver for a part that has no bytes.
      if (bytes == 0) continue;
      // 25,000 bytes of a 100,000-byte payload give 520 / 4 = 130 units. The minimum of one unit
      // keeps a tiny file visible.
      const double w = std::max(1.0, kBarWidth * static_cast<double>(bytes) / static_cast<double>(payload));
      out += "<rect class=\"" + std::string(cls) + "\" x=\"" + Coord(x) + "\" y=\"" + Coord(y + 3) +
             "\" width=\"" + Coord(w) + "\" height=\"14\"/>";
      // The in-place part starts where the whole part ends, and the number follows whatever was
      // drawn last.
      x += w;
    }
    out += "<text x=\"" + Coord(x + 6) + "\" y=\"" + Coord(y + 14) + "\">" + Grouped(b.total()) + " (" +
           Share(b.total(), payload) + ")</text></g>\n";
    y += kRow;
  };
  heading("By folder");
  for (const Bar& b : byFolder) bar(b);
  heading("Largest files");
  for (const Bar& b : byFile) bar(b);
  out += "</svg>\n</section>\n";
}

// Reads build.summary without a test, so the caller must have checked that it is not null.
void AddOldTrees(std::string& out, const BuildFacts& build) {
  const BuildSummary& s = *build.summary;
  out += "<section id=\"old-trees\">\n<h2>Old trees</h2>\n<table class=\"facts trees\">\n";
  out +=
      "<thead><tr><th>Version</th><th>Tree</th><th>NEW's files it lacks</th><th>Longer there</th>"
      "<th>Compared: changed</th><th>Compared: same</th><th>Left behind</th></tr></thead>\n";
  for (size_t i = 0; i < build.oldTrees.size(); ++i) {
    const OldTreeFacts& t = build.oldTrees[i];
    // Trees and their summaries are matched by position. A tree without a summary gets a default
    // one instead of a read past the end.
    const OldTreeSummary tree = i < s.trees.size() ? s.trees[i] : OldTreeSummary{};
    // The header above fixes the order of these cells, so a new column has to be added in both
    // places.
    out += "<tr data-version=\"" + VersionText(t.version) + "\"" + Attr("data-missing", tree.missing) +
           Attr("data-longer", tree.longer) + Attr("data-changed", tree.changed) +
           Attr("data-same", tree.same) + Attr("data-left-behind", tree.leftBehind) + "><th>" +
           VersionText(t.version) + "</th><td>" + Escape(t.root) + "</td><td class=\"n\">" +
           Grouped(tree.missing) + "</td><td class=\"n\">" + Grouped(tree.longer) + "</td><td class=\"n\">" +
           Grouped(tree.changed) + "</td><td class=\"n\">" + Grouped(tree.same) + "</td><td class=\"n\">" +
           Grouped(tree.leftBehind) + "</td></tr>\n";
  }
  out +=
      "</table>\n<p>Files NEW has that a tree lacks, or that are longer there, go whole; the others are "
      "compared with it byte by byte. Each tree is brought exactly to " +
      Escape(build.newRoot) + ": " + Grouped(s.unchanged) + " files unchanged, " + Grouped(s.whole.size()) +
      " sent whole, " + Grouped(s.inPlace.size()) + " compared byte by byte, " +
      Grouped(s.leftBehind.size()) + " left behind (a patch cannot delete files).</p>\n";
  // The cost is set against a patch from the newest tree alone, which says something only when
  // there is more than one tree.
  if (build.oldTrees.size() > 1) {
    PackedVersion newest = 0;
    for (const OldTreeFacts& t : build.oldTrees) newest = std::max(newest, t.version);
    // Signed, because covering every tree may come out smaller. The sign and the size are printed
    // apart, as Grouped takes an unsigned number: 900 against 1,000 gives the minus sign and 100.
    const int64_t extra = static_cast<int64_t>(s.bytesStored) - static_cast<int64_t>(s.newestAloneBytes);
    out += "<p id=\"cost\"" + Attr("data-bytes-stored", s.bytesStored) +
           Attr("data-newest-alone-bytes", s.newestAloneBytes) + ">Covering every old tree costs " +
           Grouped(s.bytesStored) + " bytes, against " + Grouped(s.newestAloneBytes) + " for a patch from " +
           VersionText(newest) + " alone (" + (extra >= 0 ? "+" : "\u2212") +
           Grouped(static_cast<uint64_t>(extra >= 0 ? extra : -extra)) + " bytes).</p>\n";
  }
  if (!s.leftBehind.empty()) {
    out += "<details><summary>Left behind</summary><ul>\n";
    for (const std::string& name : s.leftBehind) out += "<li>" + Escape(name) + "</li>\n";
    out += "</ul></details>\n";
  }
  out += "</section>\n";
}

// Writes up to three kinds of rows: one per file, one for the files grouped past the limit, and
// one for payload bytes that no file accounts for. All of them must have as many cells as the
// header, six without a build and nine with one.
void AddFiles(std::string& out, const ReportPageInput& in,
              const std::unordered_map<std::string, const InPlaceFile*>& compared,
              const std::unordered_map<std::string, const OldSizes*>& oldSizes) {
  const InspectReport& r = *in.report;
  // True even if the build has no summary. The extra columns are then still there, but both maps
  // are empty, so no old sizes or comparisons appear.
  const bool build = in.build != nullptr;
  const uint64_t payload = r.install.payloadBytes;
  out +=
      "<section id=\"files-section\">\n<h2>Files</h2>\n"
      "<input id=\"filter\" type=\"search\" placeholder=\"Filter by name\" hidden>\n"
      "<table id=\"files\">\n<thead><tr><th data-sort=\"name\">File</th><th data-sort=\"kind\">Kind</th>" +
      std::string(build ? "<th>Old size</th>" : "") +
      "<th data-sort=\"new-size\">New size</th><th data-sort=\"records\">Records</th>"
      "<th data-sort=\"bytes\">Bytes in the patch</th><th>Share</th>";
  if (build) out += "<th>Other choice</th><th>Why</th>";
  out += "</tr></thead>\n<tbody>\n";
  // Adds up the bytes of every file, grouped ones included, so that the end of the table can tell
  // what part of the payload is left over.
  uint64_t listed = 0;
  // Past the limit one row is given up for the grouped files. With a limit of 100 and 250 files,
  // 99 get their own row and 151 share the last.
  const size_t shown = r.files.size() > kMaxFileRows ? kMaxFileRows - 1 : r.files.size();
  for (size_t i = 0; i < shown; ++i) {
    const FileReport& f = r.files[i];
    const char* kind = f.whole ? "whole" : "in-place";
    listed += f.bytes;
    // data-new-size is left empty when the report does not know the size. The script's Number()
    // makes that 0, so such rows sort to the bottom by size.
    out += "<tr data-name=\"" + Escape(f.name) + "\" data-kind=\"" + kind + "\"" +
           Attr("data-bytes", f.bytes) + " data-new-size=\"" +
           (f.newSizeKnown ? std::to_string(f.newSize) : "") + "\"" + Attr("data-records", f.records) +
           "><td>" + Escape(f.name) + "</td><td class=\"k " + kind + "\">" +
           (f.whole ? "whole" : "in place") + "</td><td class=\"n\">";
    if (build) {
      const auto o = oldSizes.find(f.name);
      std::string sizes;
      if (o != oldSizes.end()) {
        for (const uint64_t size : o->second->sizes) {
          // One entry per stored size, with "none" where the old file did not exist, as in "none /
          // 1,200".
          sizes += (sizes.empty() ? "" : " / ") + (size == kNoOldFile ? std::string("none") : Grouped(size));
        }
      }
      out += sizes + "</td><td class=\"n\">";
    }
    const auto c = compared.find(f.name);
    const InPlaceFile* facts = c == compared.end() ? nullptr : c->second;
    // The report's own size comes first, then the size the build compared. With neither, newSize
    // is only a lower bound and is marked as one.
    if (f.newSizeKnown) {
      out += Grouped(f.newSize);
    } else if (facts != nullptr) {
      out += Grouped(facts->size);
    } else {
      out += "\u2265 " + Grouped(f.newSize);
    }
    out += "</td><td class=\"n\">" + Grouped(f.records) + "</td><td class=\"n\">" + Grouped(f.bytes) +
           "</td><td class=\"n\">" + Share(f.bytes, payload) + "</td>";
    if (build) {
      const BuildChoice choice = ChoiceOf(f, facts);
      out += "<td" + (choice.known ? Attr("data-other-bytes", choice.otherBytes) : std::string()) + ">" +
             Escape(choice.other) + "</td><td>" + Escape(choice.why) + "</td>";
    }
    out += "</tr>\n";
  }
  if (shown < r.files.size()) {
    uint64_t bytes = 0, records = 0;
    for (size_t i = shown; i < r.files.size(); ++i) {
      bytes += r.files[i].bytes;
      records += r.files[i].records;
    }
    // Must come before the comparison with the payload below, or the grouped bytes would be shown
    // as unread.
    listed += bytes;
    const size_t grouped = r.files.size() - shown;
    // The kind "grouped" is what the script looks for to keep this row last when sorting and to
    // leave it in place when filtering.
    out += "<tr class=\"grouped\" data-name=\"\" data-kind=\"grouped\"" + Attr("data-bytes", bytes) +
           " data-new-size=\"\"" + Attr("data-records", records) + Attr("data-files", grouped) + "><td>" +
           Grouped(grouped) + " smaller files, grouped</td><td></td>" + (build ? "<td></td>" : "") +
           "<td></td><td class=\"n\">" + Grouped(records) + "</td><td class=\"n\">" + Grouped(bytes) +
           "</td><td class=\"n\">" + Share(bytes, payload) + "</td>" + (build ? "<td></td><td></td>" : "") +
           "</tr>\n";
  }
  // A payload of 1,000 bytes with 940 listed gives a row of 60. The test also keeps the unsigned
  // subtractions below from wrapping.
  if (listed < payload) {
    // A damaged payload's bytes after the last record that reads.
    out += "<tr class=\"problem\" data-name=\"\" data-kind=\"unread\"" +
           Attr("data-bytes", payload - listed) +
           " data-new-size=\"\" data-records=\"0\"><td>bytes after the damage, not read as "
           "records</td><td></td>" +
           (build ? "<td></td>" : "") + "<td></td><td></td><td class=\"n\">" + Grouped(payload - listed) +
           "</td><td class=\"n\">" + Share(payload - listed, payload) + "</td>" +
           (build ? "<td></td><td></td>" : "") + "</tr>\n";
  }
  out += "</tbody>\n</table>\n</section>\n";
}

void AddRuns(std::string& out, const InspectReport& r,
             const std::unordered_map<std::string, const InPlaceFile*>& compared) {
  std::vector<const FileReport*> inPlace;
  for (const FileReport& f : r.files) {
    // Having runs is what selects a file here, not its whole flag.
    if (!f.runs.empty()) inPlace.push_back(&f);
  }
  if (inPlace.empty()) return;
  out +=
      "<section id=\"runs\">\n<h2>Runs written in place</h2>\n"
      "<p>Each strip is a file's length; each mark a run its records write.</p>\n";
  const size_t drawn = std::min(inPlace.size(), kMaxRunStrips);
  for (size_t i = 0; i < drawn; ++i) {
    const FileReport& f = *inPlace[i];
    const auto c = compared.find(f.name);
    // The build's size is preferred, since newSize may be only a lower bound. The caption then
    // says "at least" instead of "its".
    const uint64_t size = c != compared.end() ? c->second->size : f.newSize;
    uint64_t data = 0;
    for (const FileRun& run : f.runs) data += run.length;
    // Maps the file's length onto the 1000 units of the strip: in a file of 1,000,000 bytes, a run
    // at offset 250,000 starts at x = 250. The minimum of 1 avoids dividing by zero for an empty
    // file.
    const double scale = 1000.0 / static_cast<double>(std::max<uint64_t>(size, 1));
    out += "<figure><figcaption><b>" + Escape(f.name) + "</b>: " + Grouped(f.runs.size()) + " runs, " +
           Grouped(data) + " data bytes under " + Grouped(f.headerBytes) + " header bytes; " +
           Share(data, size) + " of " + (c != compared.end() || f.newSizeKnown ? "its " : "at least ") +
           Grouped(size) + " bytes rewritten</figcaption>\n<svg class=\"runs\" data-name=\"" +
           Escape(f.name) + "\" viewBox=\"0 0 1000 20\" preserveAspectRatio=\"none\">";
    for (const FileRun& run : f.runs) {
      out += "<rect" + Attr("data-offset", run.offset) + Attr("data-length", run.length) + " x=\"" +
             Coord(static_cast<double>(run.offset) * scale) + "\" y=\"0\" width=\"" +
             Coord(std::max(0.3, static_cast<double>(run.length) * scale)) + "\" height=\"20\"/>";
    }
    out += "</svg>\n";
    uint64_t from = 0;
    // Judged with the same size the strip is drawn to. from is read only after a true result, as
    // it is not set otherwise.
    if (ShiftedFrom(f, size, from)) {
      out += "<p class=\"hint\">content shifted at offset " + std::to_string(from) +
             ": bytes from here on are rewritten; appending instead of inserting keeps later patches "
             "small</p>\n";
    }
    out += "</figure>\n";
  }
  if (drawn < inPlace.size()) {
    out += "<p id=\"runs-not-drawn\">" + Grouped(inPlace.size() - drawn) +
           " smaller files written in place are not drawn.</p>\n";
  }
  out += "</section>\n";
}

}  // namespace

// Finds the lowest run start from which at least four fifths of the rest of the file is rewritten,
// the pattern left when content is inserted and everything after it moves. offset is written only
// when the result is true.
bool ShiftedFrom(const FileReport& file, uint64_t fileSize, uint64_t& offset) {
  constexpr uint64_t kLeast = 64 * 1024;
  // A sorted copy: the report is const, and both loops below need the runs in order of offset.
  std::vector<FileRun> runs = file.runs;
  std::sort(runs.begin(), runs.end(), [](const FileRun& a, const FileRun& b) { return a.offset < b.offset; });
  // covered[i]: the bytes from runs[i].offset on that some run writes, overlaps counted once.
  std::vector<uint64_t> covered(runs.size() + 1, 0);
  uint64_t reach = UINT64_MAX;  // the lowest start seen from the right: runs after it begin there
  // Goes from the right so that one pass fills the sums: covered[i] builds on covered[i + 1], and
  // the extra last element is the zero it starts from.
  for (size_t i = runs.size(); i-- > 0;) {
    const uint64_t end = std::min(runs[i].offset + runs[i].length, std::max(reach, runs[i].offset));
    covered[i] = covered[i + 1] + (end > runs[i].offset ? end - runs[i].offset : 0);
    reach = std::min(reach, runs[i].offset);
  }
  for (size_t i = 0; i < runs.size(); ++i) {
    const uint64_t from = runs[i].offset;
    // Later runs start no lower, so the search can end here. It also keeps the subtraction below
    // from wrapping.
    if (from >= fileSize) break;
    const uint64_t rest = fileSize - from;
    // A tail under 64 KiB or under a tenth of the file is too small to report, and it only shrinks
    // from here on. In a file of 1,000,000 bytes, the search ends at the first start past 900,000.
    if (rest < kLeast || rest * 10 < fileSize) break;
    // Four fifths in whole numbers. From offset 200,000 of 1,000,000 the rest is 800,000, so
    // 640,000 covered bytes are just enough.
    if (covered[i] * 5 >= rest * 4) {
      offset = from;
      return true;
    }
  }
  return false;
}

std::string MakeReportPage(const ReportPageInput& in) {
  const InspectReport& r = *in.report;
  std::unordered_map<std::string, const InPlaceFile*> compared;
  std::unordered_map<std::string, const OldSizes*> oldSizes;
  // Without a summary both maps stay empty, and the sections below treat every file as one with no
  // build facts. If a name came twice, its last entry would count.
  if (in.build != nullptr && in.build->summary != nullptr) {
    for (const InPlaceFile& f : in.build->summary->inPlace) compared[f.name] = &f;
    for (const OldSizes& f : in.build->summary->oldSizes) oldSizes[f.name] = &f;
  }
  std::string out;
  // An estimate to save reallocations; the string still grows past it when needed.
  out.reserve(4096 + r.files.size() * 300);
  out +=
      "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
      "<meta name=\"viewport\" content=\"width=device-width\">\n<title>Patch report: " +
      Escape(in.path) + "</title>\n<style>" + kStyle + "</style>\n</head>\n<body>\n<h1>Patch report";
  if (r.hasConfig) out += ": " + VersionText(r.config.target);
  out += "</h1>\n<p class=\"path\">" + std::string(r.kind) + ": " + Escape(in.path) + "</p>\n";
  AddFacts(out, in);
  AddProblems(out, in);
  AddPicture(out, r);
  // The test AddOldTrees depends on, as it reads the summary directly.
  if (in.build != nullptr && in.build->summary != nullptr) AddOldTrees(out, *in.build);
  AddFiles(out, in, compared, oldSizes);
  AddRuns(out, r, compared);
  // The script has to follow the table: it looks up "files" as soon as it runs and returns if the
  // element does not exist yet.
  out += "<script>" + std::string(kScript) + "</script>\n</body>\n</html>\n";
  return out;
}

// Returns a default Problem on success. Both failures name the target path, not the file beside
// it.
Problem WriteReportPage(const fs::path& to, const ReportPageInput& input) {
  const std::string page = MakeReportPage(input);
  fs::path aside = to;
  // Appended to the full name, so "report.html" gives "report.html.part" in the same folder, where
  // a rename need not cross file systems.
  aside += ".part";
  Temporary temporary;
  // Registered before the first byte is written and released by Keep only after the rename, so
  // both failure returns leave the file in Temporary's charge.
  temporary.Register(aside, TemporaryKind::kFile);
  std::error_code ec;
  if (!WriteWholeFile(aside, page)) return Problem(ProblemCode::kNotWritten, Side::kNone, PathToUtf8(to));
  // Replaces an earlier page at that path. The overload with an error code reports failure through
  // ec instead of throwing.
  fs::rename(aside, to, ec);
  if (ec) return Problem(ProblemCode::kNotWritten, Side::kNone, PathToUtf8(to));
  temporary.Keep();
  return {};
}

}  // namespace qpatch::authoring

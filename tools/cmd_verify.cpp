// qpatch verify OLD [OLD...] NEW PATCH [--work DIR]: the options, one call
// of the verifier (authoring/verify/verifier.h) and its events printed as text lines
// or, with --json, as one JSON object per line with its "event"; failures
// also go to stderr either way.
#include <atomic>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "authoring/ship/patch_check.h"
#include "authoring/ship/record_text.h"
#include "authoring/system/platform.h"
#include "authoring/verify/verifier.h"
#include "format/version.h"
#include "tools/command.h"
#include "tools/json_output.h"

namespace qpatch::tools {
namespace {

// Hands the trees and the patch to Verify and turns the events that come back into output. Each
// event type has a Format overload that builds both renderings together, the JSON members and the
// text line, and Printer writes the one its mode calls for. RunVerify sorts the positional paths
// into the request, connects the stop flag and returns the verifier's own exit code. Printer keeps
// a little state between events, so one instance has to see the whole run.
struct VerifyOptions {
  std::vector<std::string> paths;  // the old trees, NEW, PATCH_DIR
  std::optional<std::string> work;
  std::vector<std::string> ignore;
  Jobs jobs{};
  bool json = false;
  bool allowLeftBehind = false;
};

// Set by Ctrl-C or SIGTERM; the verifier stops at its next piece.
std::atomic<bool> gStopRequested{false};

// An event as its JSON members after "event" and as its text line.
struct Line {
  // Points to a string literal in every Format, so it stays valid after the Line is returned.
  const char* event;
  Json fields;
  // Has no final newline, which Printer adds, but may hold several lines, as Config's does. It is
  // empty for an Error, which is not printed as text on stdout.
  std::string text;
};

// JSON gets the description unchanged, while the text splits it at each CRLF.
Line Format(const verify_event::Config& e) {
  std::string text = "config: target " + VersionText(e.target) + ", rule " + e.rule + ", base " +
                     VersionText(e.base) + "\ndescription:";
  // The dialog shows the description as it is; here each line is indented.
  for (size_t at = 0; at < e.description.size();) {
    // For "A\r\nB", of size 4, the first piece ends at 1 and at becomes 3; the second finds no
    // CRLF, ends at 4 and at becomes 6, which ends the loop. An empty description adds no line,
    // and a CRLF at the very end adds no empty one.
    size_t end = e.description.find("\r\n", at);
    if (end == std::string::npos) end = e.description.size();
    text += "\n  " + e.description.substr(at, end - at);
    at = end + 2;
  }
  return {"config",
          {{"target", VersionText(e.target)},
           {"rule", e.rule},
           {"base", VersionText(e.base)},
           {"description", e.description}},
          text};
}
Line Format(const verify_event::Gate& e) {
  // The text puts decision straight after "the installer", so it has to read as the rest of that
  // sentence; goesOn appears only in JSON.
  return {"gate",
          {{"installed", VersionText(e.installed)}, {"goesOn", e.goesOn}, {"decision", e.decision}},
          "installed version " + VersionText(e.installed) + ": the installer " + e.decision};
}
Line Format(const verify_event::Applied& e) {
  return {"applied",
          {{"payload", e.payload}, {"records", e.records}},
          "applied " + e.payload + ": " + std::to_string(e.records) + " records"};
}
Line Format(const verify_event::Differs& e) { return {"differs", {{"what", e.what}}, "differs: " + e.what}; }
Line Format(const verify_event::Case& e) {
  return {"case",
          {{"name", e.name}, {"new", e.newName}},
          "case: " + e.name + " is " + e.newName +
              " in NEW (the same name on Windows, which keeps the old case)"};
}
Line Format(const verify_event::LeftBehind& e) {
  // A trailing slash marks a folder. It only changes the wording of the text; the name keeps its
  // slash in both renderings.
  const bool folder = e.name.ends_with('/');
  return {
      "leftBehind",
      {{"name", e.name}},
      "left behind: " + e.name + " (not in NEW; a patch cannot delete " + (folder ? "folders)" : "files)")};
}
Line Format(const verify_event::NotCreated& e) {
  return {"notCreated",
          {{"name", e.name}},
          "not created: " + e.name +
              " (an empty folder of NEW; a patch creates only the folders that hold its "
              "files)"};
}
Line Format(const verify_event::Warning& e) {
  const std::string message = ProblemText(e.problem);
  return {"warning", {{"message", message}}, "warning: " + message};
}
Line Format(const verify_event::Problem& e) {
  // JSON gives the path and the reason as separate members, while the text line takes the whole
  // problem from ProblemText.
  return {"problem",
          {{"part", e.problem.path}, {"why", ProblemWhy(e.problem)}},
          "problem: " + ProblemText(e.problem)};
}
Line Format(const verify_event::Work& e) { return {"work", {{"path", e.path}}, "patched copy: " + e.path}; }
Line Format(const verify_event::Tree& e) { return {"tree", {{"old", e.old}}, "== " + e.old}; }
Line Format(const verify_event::Verdict& e) {
  return {"verdict",
          {{"old", e.old}, {"code", e.code}, {"verdict", VerdictText(e.code)}},
          std::string("  ") + e.old + ": " + VerdictText(e.code)};
}
Line Format(const verify_event::Result& e) {
  // exact comes from the counts, identical from the verifier. With 0 differences, 3 left behind
  // and 1 not created, exact is false; if identical is true the text reads "identical but for 3
  // left behind, 1 not created, accepted with --allow-left-behind", and if not, "NOT identical: 0
  // differences, 3 left behind, 1 not created".
  const bool exact = e.differences == 0 && e.leftBehind == 0 && e.notCreated == 0;
  const std::string files = std::to_string(e.files);
  // The left-behind count is named even at 0; the not-created count only when there is one.
  std::string apart = std::to_string(e.leftBehind) + " left behind";
  if (e.notCreated > 0) apart += ", " + std::to_string(e.notCreated) + " not created";
  // "identical" is the verdict: with --allow-left-behind what a patch cannot
  // do is accepted, and counted apart.
  return {"result",
          {{"identical", e.identical},
           {"differences", e.differences},
           {"leftBehind", e.leftBehind},
           {"notCreated", e.notCreated},
           {"files", e.files},
           {"code", e.code}},
          exact ? "identical: the patched copy of OLD equals NEW (" + files + " files)"
          : e.identical
              ? "identical but for " + apart + ", accepted with --allow-left-behind (" + files + " files)"
              : "NOT identical: " + std::to_string(e.differences) + " differences, " + apart};
}
Line Format(const verify_event::Error& e) {
  // The text is left empty because Printer sends the problem itself to stderr.
  return {"error", {{"code", e.code}, {"message", ProblemText(e.problem)}}, ""};
}

// Prints each event as it comes; an error goes to stderr too, and only
// there without --json.
class Printer {
 public:
  explicit Printer(bool json) : json_(json) {}

  void operator()(const VerifyEvent& event) {
    // The generic lambda lets the event's type choose the Format overload, so a new event type
    // needs a Format before this compiles.
    const Line line = std::visit([](const auto& e) { return Format(e); }, event);
    const bool error = std::holds_alternative<verify_event::Error>(event);
    // Prints the heading once, ahead of the first verdict. The test has to come before the next
    // line, which records that a verdict was seen.
    if (!json_ && std::holds_alternative<verify_event::Verdict>(event) && !verdicts_) std::printf("verdicts:\n");
    verdicts_ = verdicts_ || std::holds_alternative<verify_event::Verdict>(event);
    if (json_) {
      Json out = {{"event", line.event}};
      // The members join the object that already holds "event"; a Format that used that key itself
      // would overwrite the event's name.
      for (const auto& [key, value] : line.fields.items()) out[key] = value;
      PrintJsonLine(out);
    } else if (!error) {
      std::printf("%s\n", line.text.c_str());
    }
    // A tree's lines are out before its copy is made, and stdout's before
    // stderr's.
    if (error || std::holds_alternative<verify_event::Tree>(event)) std::fflush(stdout);
    if (error) {
      PrintProblem(stderr, "qpatch verify: ", std::get<verify_event::Error>(event).problem);
    }
  }

 private:
  bool json_;
  // Set at the first verdict and not cleared again, so a Printer serves a single run.
  bool verdicts_ = false;
};

int RunVerify(const VerifyOptions& o) {
  VerifyRequest request;
  // The last path is the patch, the one before it NEW, and the rest OLD: A B N P gives old roots A
  // and B, new root N and patch P. One tree of each kind and a patch make three paths, hence the 3
  // passed to AddPathsOption.
  request.oldRoots.assign(o.paths.begin(), o.paths.end() - 2);
  request.newRoot = o.paths[o.paths.size() - 2];
  request.patch = o.paths.back();
  // Stays an optional, so that leaving out --work remains distinct from giving it an empty value.
  request.work = o.work;
  request.ignore = o.ignore;
  request.jobs = o.jobs;
  request.allowLeftBehind = o.allowLeftBehind;
  // The request and CatchInterrupt share this flag, and both are set up before Verify starts, so
  // an interrupt during the run reaches the verifier.
  request.stop = &gStopRequested;
  CatchInterrupt(&gStopRequested);
  Printer printer(o.json);
  // The lambda refers to the local printer, which outlives the call, so verdicts_ carries over
  // from one event to the next.
  return Verify(request, [&](const VerifyEvent& event) { printer(event); }).code;
}

}  // namespace

Command AddVerifyCommand(CLI::App& parent) {
  // CLI11 writes into these fields when it parses, after this function has returned; the lambda
  // returned below holds the pointer that keeps them alive.
  auto o = std::make_shared<VerifyOptions>();
  CLI::App* app = parent.add_subcommand(
      "verify", "Install a patch folder or a packed installer on a copy of each OLD as the installer would and "
                "compare with NEW.");
  AddPathsOption(app, "OLD... NEW PATCH", o->paths,
                 "The game trees the patch is for (each checked on its own), the game tree it must "
                 "produce, and the patch: a patch folder (config.txt, payload-*.bin, SHA256SUMS) or, "
                 "being a file, the installer qpatch pack wrote (its image checksum checked first)",
                 3);
  // Bound to an optional, which holds a value only when the option is given.
  app->add_option("--work", o->work, "Make the copy here (empty or missing, outside the trees and "
                                     "PATCH_DIR) and keep it, with several OLD in old-1, old-2, ...; "
                                     "default: a temporary folder, removed afterwards, also on Ctrl-C "
                                     "or SIGTERM");
  AddIgnoreOption(app, o->ignore, "Leave files matching GLOB out of the copy and the comparison");
  AddJobsOption<uint32_t>(app, o->jobs, "Decoder threads (default: all cores)");
  app->add_flag("--allow-left-behind", o->allowLeftBehind,
                "Accept what a patch cannot do, still listing it: files and folders of OLD that NEW no "
                "longer has, and empty folders of NEW");
  app->add_flag("--json", o->json,
                "JSON lines on stdout, each with its \"event\": config, gate, applied, differs, case, "
                "leftBehind, notCreated, warning, problem, work, result, or error; with several OLD also "
                "tree and verdict");
  app->footer(ExitCodesHelp("verify"));
  return {app, [o] { return RunVerify(*o); }};
}

}  // namespace qpatch::tools

// qpatch verify's engine: a patch folder or a packed installer installed on
// a copy of each old tree as the installer would (the judge first, then the
// gate, payloads in id order through the installer's applier, VERSION
// written last) and the copy compared with NEW byte for byte. What it finds
// is told as events, each with its fields as values; the result is an exit
// code per tree. Threading: runs on the calling thread, which also receives
// every event; only the applier's decoders run on threads of their own. The
// stop flag may be set from any thread (a signal handler); the temporary
// copy is removed before Verify returns, a --work folder is kept.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "authoring/system/jobs.h"
#include "authoring/system/problem.h"
#include "format/version.h"

namespace qpatch::authoring {

struct VerifyRequest {
  std::vector<std::string> oldRoots;  // at least one, as the user gave them (UTF-8)
  std::string newRoot;
  std::string patch;                  // a patch folder or, being a file, an installer
  std::optional<std::string> work;    // keep the copy here (old-1, old-2, ... with several trees)
  std::vector<std::string> ignore;    // MatchesGlob patterns, for every tree
  Jobs jobs{};                        // the decoders' threads
  bool allowLeftBehind = false;       // what a patch cannot do does not make a difference
  const std::atomic<bool>* stop = nullptr;  // may be null; set: stop at the next piece
};

// The events, in the order qpatch verify prints them.
namespace verify_event {
struct Config { PackedVersion target; std::string rule; PackedVersion base; std::string description; };
struct Gate { PackedVersion installed; bool goesOn; std::string decision; };
struct Applied { std::string payload; uint32_t records; };
struct Differs { std::string what; };
struct Case { std::string name; std::string newName; };   // name as installed, newName as NEW has it
struct LeftBehind { std::string name; };                   // a folder ends in "/"
struct NotCreated { std::string name; };                   // ends in "/"
struct Warning { authoring::Problem problem; };
struct Problem { authoring::Problem problem; };  // one of the judge's
struct Work { std::string path; };
struct Tree { std::string old; };                          // several trees: the next one's events follow
struct Verdict { std::string old; int code; };             // several trees: one per tree, at the end
struct Result { bool identical; uint64_t differences, leftBehind, notCreated, files; int code; };
struct Error { int code; authoring::Problem problem; };  // code: the exit code (authoring/system/exit_codes.h)
}  // namespace verify_event

using VerifyEvent =
    std::variant<verify_event::Config, verify_event::Gate, verify_event::Applied, verify_event::Differs,
                 verify_event::Case, verify_event::LeftBehind, verify_event::NotCreated, verify_event::Warning,
                 verify_event::Problem, verify_event::Work, verify_event::Tree, verify_event::Verdict,
                 verify_event::Result, verify_event::Error>;

// A verdict's word for a tree's exit code.
const char* VerdictText(int code);

struct TreeVerdict {
  std::string old;
  int code = 0;
};

struct VerifyResult {
  int code = 0;                     // the first tree's that is not identical, or of a failure before any tree
  std::vector<TreeVerdict> trees;   // those that were verified, in order
};

// Verifies the patch on every old tree, telling each event to onEvent as it
// happens (an Error event ends a tree, or the run when before any tree).
[[nodiscard]] VerifyResult Verify(const VerifyRequest& request,
                                  const std::function<void(const VerifyEvent&)>& onEvent);

// The comparison Verify makes after its own install, of a tree installed by
// other means (the real installer, in qpatch release's proof): game against
// request.newRoot, with request's ignore, allowLeftBehind and stop; its
// differences told as events. writesGameIni: the patch carries
// Bin/game.ini (otherwise only its VERSION is compared). An exit code of
// qpatch verify.
[[nodiscard]] int CompareWithNew(const VerifyRequest& request, const std::string& game, bool writesGameIni,
                                 const std::function<void(const VerifyEvent&)>& onEvent);

}  // namespace qpatch::authoring

// The proof of a release: the real installer, driven through its window by
// the UI driver as a player drives it, on a copy of an old tree, and the
// tree it leaves compared with NEW. A ProofSession is the place the driver
// runs in: on Linux a Wine prefix of qpatch's own under the user's cache
// folder (locked while the session lives) and an Xvfb of its own unless
// DISPLAY is set; on Windows the system itself. One thread; everything the
// session starts is ended by its id when it closes.
#pragma once

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "authoring/system/child_process.h"
#include "authoring/system/problem.h"
#include "format/version.h"
#include "pe/image_reader.h"

namespace qpatch::authoring {

// Where a proof runs: under Wine (the default off Windows), on this system
// itself (Windows), or not at all.
enum class ProveMode { kWine, kNative, kNone };

class ProofSession {
 public:
  ProofSession() = default;
  // Close.
  ~ProofSession();
  ProofSession(const ProofSession&) = delete;
  ProofSession& operator=(const ProofSession&) = delete;

  // Makes the session ready for mode kWine or kNative: the programs it
  // needs are there (else kProgramMissing, saying what to install), the
  // prefix is made on first use and locked, the display is up. No problem
  // on success; an interrupt gives kInterrupted.
  [[nodiscard]] Problem Open(ProveMode mode, const std::atomic<bool>* stop);

  // The command that runs program (a Windows executable) with args.
  ChildRequest Command(const std::filesystem::path& program, const std::vector<std::string>& args) const;
  // A path as the Windows side names it (Z:\... under Wine).
  std::string HostPath(const std::filesystem::path& path) const;

  // Ends every Wine process of the prefix, then the display, and unlocks.
  void Close();

 private:
  bool wine_ = false;
  std::string wineLoader_, wineServer_;
  std::vector<std::pair<std::string, std::string>> env_;
  ChildProcess display_;
  int lock_ = -1;
};

struct ProofRequest {
  std::filesystem::path driver;
  std::filesystem::path installer;  // the file that ships
  std::string installerName;        // its name in the game's Update folder
  std::string oldRoot, newRoot;     // UTF-8
  PackedVersion target = 0;
  std::vector<std::string> ignore;        // as verify leaves files out
  bool writesGameIni = false;             // the patch carries Bin/game.ini
  std::vector<std::string> successTexts;  // SuccessTexts of the installer
  std::filesystem::path work;             // this OLD's folder: game/, the screenshots, driver.jsonl
  const std::atomic<bool>* stop = nullptr;
};

struct ProofOutcome {
  bool passed = false;
  bool interrupted = false;
  std::string why;                             // when it did not pass
  std::vector<std::string> events;             // the driver's lines, as it printed them
  std::filesystem::path dialogPng, resultPng;  // inside work, when taken
};

// Copies OLD to work/game with the installer in its Update folder, starts
// it through the driver (screenshot of the dialog, Install, wait for the
// box, screenshot, OK, wait for the exit) and judges: the only box was one
// of successTexts, the exit code 0, the tree equals NEW by verify's
// comparison, and VERSION is the target.
[[nodiscard]] ProofOutcome Prove(const ProofSession& session, const ProofRequest& request);

// The installer's own success text (IDS_SUCCESS) from each language of
// its string table, as UTF-8.
std::vector<std::string> SuccessTexts(const pe::Stub& image);

}  // namespace qpatch::authoring

// qpatch release's engine: the trees in, a release folder out (the patch
// folder, the installer, signed when asked, its SHA256SUMS line,
// release.json and the proof's screenshots), in one process through the
// library: build, verify of the folder on each OLD, pack, sign, the checks
// of the file that ships, the proof by the real installer, the outputs.
// The folder is staged beside its final place and renamed into it at the
// end, whole or not at all. Threading: runs on the calling thread, which
// receives every event; the stop flag may be set from any thread (a signal
// handler), and every program started is ended by its id before Release
// returns.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "authoring/builder/build_policy.h"
#include "authoring/release/proof.h"
#include "authoring/system/problem.h"

namespace qpatch::authoring {

// The version qpatch --version and release.json give.
inline constexpr const char* kQpatchVersion = "1.0";

// The UI driver's file name; looked for beside qpatch, as the stub is.
inline constexpr const char* kDriverName = "qpatch-uidriver.exe";

struct SignRequest {
  std::string cert, key;                 // PEM files; with pkcs11Module, key is the token's key id
  std::string pkcs12;                    // or one PKCS#12 file
  std::string pkcs11Module, pkcs11Cert;  // or a token through its PKCS#11 module
  std::string passFile;                  // the key's password, read by osslsigncode from this file only
  std::string ca;                        // the signature is verified against this CA
  std::string timestamp;                 // RFC 3161 time-stamp server
  bool Asked() const { return !cert.empty() || !pkcs12.empty() || !pkcs11Module.empty(); }
};

struct ReleaseRequest {
  BuildRequest build;  // trees, target, rule, base, description; patchDir and installer are set by Release
  BuildTuning tuning;
  int level = kDefaultLzmaLevel;
  std::string releaseDir;
  std::string name;    // the installer's file name; empty: DefaultInstallerName
  std::string driver;  // empty: kDriverName beside qpatch (build.stub likewise)
  ProveMode prove = ProveMode::kWine;
  SignRequest sign;
  bool force = false;  // replace an earlier release, once the new one is complete
  const std::atomic<bool>* stop = nullptr;
};

// The steps, in the order they run.
enum class ReleaseStep : uint8_t { kBuild, kVerify, kPack, kSign, kCheck, kProve, kWrite };
inline constexpr int kReleaseSteps = 7;
const char* ReleaseStepName(ReleaseStep step);  // "build", "verify", ... as --json names them

namespace release_event {
struct Begin {
  ReleaseStep step;
};
struct Progress {
  ReleaseStep step;
  uint64_t done, total;
};
struct Detail {
  ReleaseStep step;
  std::string line;
};  // a difference, a warning, a driver's event
struct End {
  ReleaseStep step;
  std::string summary;
};
struct Skip {
  ReleaseStep step;
  std::string why;
};
struct Error {
  int code;
  Problem problem;
};
}  // namespace release_event

using ReleaseEvent = std::variant<release_event::Begin, release_event::Progress, release_event::Detail,
                                  release_event::End, release_event::Skip, release_event::Error>;

struct ReleaseResult {
  int code = EXIT_RELEASE_OK;  // authoring/system/exit_codes.h, EXIT_RELEASE_*
  std::string installer;       // the installer in RELEASE_DIR, with EXIT_RELEASE_OK
  std::string sha256;
  uint64_t size = 0;
  bool proved = false;  // false: the shipped file was not installed (--prove none)
};

// Tolmir2-A.B.C.D-update.exe.
std::string DefaultInstallerName(PackedVersion target);

[[nodiscard]] ReleaseResult Release(const ReleaseRequest& request,
                                    const std::function<void(const ReleaseEvent&)>& onEvent);

}  // namespace qpatch::authoring

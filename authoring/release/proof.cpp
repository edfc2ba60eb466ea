/*
 * Tests an installer by running it on a copy of OLD and checking that the result is NEW.
 * ProofSession prepares the surroundings, under Wine a locked prefix and a display, and turns
 * programs and paths into commands for them; Prove then copies, drives the installer's windows,
 * reads the driver's events and compares the tree. Open has to succeed before Prove is given the
 * session, and the prefix stays locked until Close. SuccessTexts extracts the success message from
 * an image's string tables, in the UTF-8 form in which Prove compares box texts.
 */
#include "authoring/release/proof.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "authoring/release/png_image.h"
#include "authoring/ship/game_ini.h"
#include "authoring/system/exit_codes.h"
#include "authoring/system/file_io.h"
#include "authoring/system/platform.h"
#include "authoring/verify/verifier.h"
#include "format/utf16.h"
#include "nlohmann/json.hpp"
#include "res/resource.h"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#endif

namespace qpatch::authoring {
namespace {

constexpr const char* kWineHint = " (or --prove none to release without installing the file that ships)";

// The driver's wait for any one window or box; an installer that is stuck
// fails the proof after it.
constexpr const char* kDriverTimeoutSeconds = "120";

// The prefix's settings: a virtual desktop, so that screenshots show the
// dialog with its frame, and a font with Chinese glyphs for the fonts the
// installer's resources name.
constexpr const char* kPrefixSettings =
    "REGEDIT4\r\n\r\n"
    "[HKEY_CURRENT_USER\\Software\\Wine\\Explorer]\r\n\"Desktop\"=\"Default\"\r\n\r\n"
    "[HKEY_CURRENT_USER\\Software\\Wine\\Explorer\\Desktops]\r\n\"Default\"=\"800x600\"\r\n\r\n"
    "[HKEY_CURRENT_USER\\Software\\Wine\\Fonts\\Replacements]\r\n"
    "\"MS Shell Dlg\"=\"WenQuanYi Micro Hei\"\r\n\"MS Shell Dlg 2\"=\"WenQuanYi Micro Hei\"\r\n"
    "\"Tahoma\"=\"WenQuanYi Micro Hei\"\r\n\"SimSun\"=\"WenQuanYi Micro Hei\"\r\n"
    "\"PMingLiU\"=\"WenQuanYi Micro Hei\"\r\n\"Microsoft YaHei\"=\"WenQuanYi Micro Hei\"\r\n\r\n";

#ifndef _WIN32
// The order of the candidates is the order of preference. An empty result means none was found,
// which Open reports as a missing program.
std::string FirstExisting(std::initializer_list<const char*> candidates) {
  for (const char* c : candidates) {
    if (ProgramExists(c)) return c;
  }
  return {};
}

// A variable that is set but empty counts as unset; with neither usable, the cache goes to the
// temporary folder.
fs::path CacheFolder() {
  if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg != nullptr && *xdg != '\0')
    return PathFromUtf8(xdg);
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0')
    return PathFromUtf8(home) / ".cache";
  return fs::temp_directory_path();
}
#endif

// A null stop means that the caller cannot interrupt the work.
bool Stopped(const std::atomic<bool>* stop) { return stop != nullptr && stop->load(); }

}  // namespace

ProofSession::~ProofSession() { Close(); }

// Modes other than Wine leave wine_ false, so Command runs programs directly. A failed Open does
// not undo its steps: the lock, the display and the environment stay in the members for Close,
// which the destructor calls, to release.
Problem ProofSession::Open(ProveMode mode, const std::atomic<bool>* stop) {
#ifndef _WIN32
  if (mode == ProveMode::kNative) {
    return Problem(
        ProblemCode::kOptionRefused, Side::kNone, "--prove native",
        "runs the driver directly, on Windows only; here the proof runs under Wine (--prove wine)");
  }
#endif
  if (mode != ProveMode::kWine) return {};
#ifdef _WIN32
  (void)stop;
  return Problem(ProblemCode::kProgramMissing, Side::kNone, "wine", "Wine on Linux",
                 "; on Windows --prove native runs the driver directly");
#else
  // Set before the steps below because HostPath, which names the settings file for regedit,
  // chooses the form of its path by it.
  wine_ = true;
  wineLoader_ = FirstExisting({"/usr/lib/wine/wine64", "wine64", "wine"});
  wineServer_ = FirstExisting({"/usr/lib/wine/wineserver64", "wineserver"});
  if (wineLoader_.empty() || wineServer_.empty()) {
    return Problem(ProblemCode::kProgramMissing, Side::kNone, "wine",
                   "the package wine (apt-get install wine)", kWineHint);
  }
  const char* display = std::getenv("DISPLAY");
  const bool ownDisplay = display == nullptr || *display == '\0';
  if (ownDisplay && !ProgramExists("Xvfb")) {
    return Problem(ProblemCode::kProgramMissing, Side::kNone, "Xvfb",
                   "the package xvfb (apt-get install xvfb), or set DISPLAY", kWineHint);
  }
  const fs::path cache = CacheFolder() / "qpatch";
  std::error_code error;
  // The error is not examined here: if the folder cannot be made, opening the lock file in it
  // fails and is reported.
  fs::create_directories(cache, error);
  const fs::path prefix = cache / "wine-prefix";
  // One release at a time in the prefix: its wineserver and desktop are shared.
  lock_ = open(PathToUtf8(prefix).append(".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (lock_ < 0)
    return Problem(ProblemCode::kCannotCreate, Side::kNone, PathToUtf8(prefix) + ".lock", {}, {},
                   ErrnoText(errno));
  // Polls instead of blocking in flock, so that stop is noticed while another release holds the
  // prefix. The lock belongs to the open descriptor and ends with it, even if the process dies, so
  // a lock file left on disk blocks nobody.
  while (flock(lock_, LOCK_EX | LOCK_NB) != 0) {
    if (Stopped(stop)) return Problem(ProblemCode::kInterrupted);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  std::string displayName = ownDisplay ? "" : display;
  if (ownDisplay) {
    // With -displayfd, Xvfb chooses a free display number itself and writes it to descriptor 3
    // when it is ready. ReadyLine waits for that line; the number 99 gives the display name ":99".
    ChildRequest xvfb{
        {"Xvfb", "-displayfd", "3", "-screen", "0", "1024x768x24", "-nolisten", "tcp"}, {}, false, true};
    if (std::string e = display_.Start(xvfb); !e.empty()) {
      return Problem(ProblemCode::kProgramFailed, Side::kNone, "Xvfb", "none", {}, ": " + e);
    }
    const std::string number = display_.ReadyLine(stop, 30);
    // Tested before the empty number, so that an interrupted wait is not reported as a failure of
    // Xvfb.
    if (Stopped(stop)) return Problem(ProblemCode::kInterrupted);
    if (number.empty())
      return Problem(ProblemCode::kProgramFailed, Side::kNone, "Xvfb (no display number)", "none");
    displayName = ":" + number;
  }
  // The empty override disables mscoree and mshtml, which keeps Wine from stopping to offer Mono
  // and Gecko while the prefix is made. WINEDEBUG=-all silences Wine's own debug messages.
  env_ = {{"WINEPREFIX", PathToUtf8(prefix)}, {"WINEDEBUG", "-all"},
          {"WINELOADER", wineLoader_},        {"WINEDLLOVERRIDES", "mscoree,mshtml="},
          {"DISPLAY", displayName},           {"LANG", "zh_CN.UTF-8"},
          {"LC_ALL", "zh_CN.UTF-8"}};
  // The marker is written after every setup step has succeeded, so a setup that was cut short is
  // run again from the start. It also means that a change to kPrefixSettings does not reach a
  // prefix that already has the marker.
  const fs::path ready = prefix / ".qpatch-ready";
  if (fs::exists(ready, error)) return {};
  const fs::path settings = cache / "wine-prefix-settings.reg";
  if (!WriteWholeFile(settings, kPrefixSettings)) {
    return Problem(ProblemCode::kCannotWrite, Side::kNone, PathToUtf8(settings), {}, {}, ErrnoText(errno));
  }
  // wineserver -w waits until the prefix's server has ended, by which time the registry is saved
  // to disk. Without the waits, a step could overlap what the one before it left running.
  const std::vector<std::vector<std::string>> steps = {
      {wineLoader_, "wineboot", "-i"},
      {wineServer_, "-w"},
      {wineLoader_, "regedit", "/S", HostPath(settings)},
      {wineServer_, "-w"},
  };
  for (const std::vector<std::string>& argv : steps) {
    int code = 0;
    std::string output;
    const bool ended = RunChild({argv, env_, true, false}, stop, code, output);
    if (Stopped(stop)) return Problem(ProblemCode::kInterrupted);
    if (!ended || code != 0) {
      return Problem(ProblemCode::kProgramFailed, Side::kNone,
                     argv[0] + " " + argv[1] + " (making the Wine prefix)", std::to_string(code), {},
                     output.empty() ? "" : ": " + output);
    }
  }
  // Wine draws the title bar's buttons with Marlett, which it looks for in
  // the prefix's Fonts folder; Debian keeps it in /usr/share/wine/fonts
  // (fonts-wine) and wineboot does not copy it there.
  const fs::path marlett = "/usr/share/wine/fonts/marlett.ttf";
  // Errors are ignored, since a missing font spoils the look of the title bar but does not stop
  // the proof. A copy already in the prefix is kept.
  if (fs::exists(marlett, error)) {
    fs::create_directories(prefix / "drive_c/windows/Fonts", error);
    fs::copy_file(marlett, prefix / "drive_c/windows/Fonts/marlett.ttf", fs::copy_options::skip_existing,
                  error);
  }
  if (!WriteWholeFile(ready, "")) {
    return Problem(ProblemCode::kCannotWrite, Side::kNone, PathToUtf8(ready), {}, {}, ErrnoText(errno));
  }
  return {};
#endif
}

// Builds the request without running it. The program's path is converted here but args are passed
// as given, so a caller has to put paths inside them through HostPath, as Prove does. Standard
// error is not captured, because Prove reads the output as the driver's event lines.
ChildRequest ProofSession::Command(const fs::path& program, const std::vector<std::string>& args) const {
  ChildRequest request;
  if (wine_) request.argv.push_back(wineLoader_);
  request.argv.push_back(wine_ ? HostPath(program) : PathToUtf8(program));
  request.argv.insert(request.argv.end(), args.begin(), args.end());
  request.env = env_;
  request.captureStderr = false;
  return request;
}

// Under Wine the drive Z: stands for the root folder, so /tmp/game becomes Z:\tmp\game. The path
// is made absolute first, since the drive letter needs a full path after it.
std::string ProofSession::HostPath(const fs::path& path) const {
  std::error_code error;
  fs::path full = fs::absolute(path, error);
  if (!wine_) return PathToUtf8(full.make_preferred());
  std::string text = "Z:" + PathToUtf8(full);
  for (char& c : text) {
    if (c == '/') c = '\\';
  }
  return text;
}

// The order matters: the prefix's processes end before the display they draw on, and the lock goes
// last, so the next holder finds the prefix idle. The members are reset, so the destructor can
// follow an explicit Close.
void ProofSession::Close() {
#ifndef _WIN32
  // env_ is still empty when Open failed before choosing the prefix; running wineserver -k then
  // would act on the user's default prefix. The calls below pass no stop flag, so the cleanup also
  // runs after an interruption.
  if (wine_ && !env_.empty()) {
    // Every process of the prefix, which this session holds locked and so
    // are all its own: the installer, the desktop, the server.
    int code = 0;
    std::string output;
    (void)RunChild({{wineServer_, "-k"}, env_, true, false}, nullptr, code, output);
    (void)RunChild({{wineServer_, "-w"}, env_, true, false}, nullptr, code, output);
  }
  display_.End();
  if (lock_ >= 0) close(lock_);
#endif
  lock_ = -1;
  env_.clear();
  wine_ = false;
}

// Returns one text for each language whose string block holds the message, and an empty list when
// none does.
std::vector<std::string> SuccessTexts(const pe::Stub& image) {
  constexpr uint16_t kStringType = 6;  // RT_STRING: blocks of 16 counted UTF-16 strings
  // String ids are grouped in sixteens and the blocks are numbered from 1: an id of 100 would be
  // in block 7, at index 4.
  const uint16_t block = IDS_SUCCESS / 16 + 1;
  std::vector<std::string> texts;
  for (const pe::Resource& r : image.resources) {
    if (r.type != pe::ResourceKey::Id(kStringType) || r.name != pe::ResourceKey::Id(block)) continue;
    // Only bytes held in the image can be read here. The sum is made in 64 bits so that a large
    // offset cannot wrap past the bounds check.
    if (!r.file.empty() || uint64_t{r.stubOffset} + r.size > image.image.size()) continue;
    const uint8_t* bytes = image.image.data() + r.stubOffset;
    size_t at = 0;
    // The strings have no index, only a 16-bit length before each, so the ones ahead of the wanted
    // slot are stepped over one by one. An unused slot still has its length, 0, and so keeps the
    // count right. A length that runs past the resource ends the walk.
    for (int index = 0; index < 16 && at + 2 <= r.size; ++index) {
      const size_t length = bytes[at] | bytes[at + 1] << 8;
      at += 2;
      if (at + length * 2 > r.size) break;
      if (index == IDS_SUCCESS % 16) {
        std::u16string text;
        for (size_t i = 0; i < length; ++i)
          text += static_cast<char16_t>(bytes[at + 2 * i] | bytes[at + 2 * i + 1] << 8);
        std::string utf8;
        if (AppendUtf8(text, utf8, true)) texts.push_back(utf8);
      }
      at += length * 2;
    }
  }
  return texts;
}

namespace {

// A screenshot the driver saved, as PNG beside it; the path, or empty.
fs::path ToPng(const fs::path& bmp) {
  std::string bytes;
  if (!ReadWholeFile(bmp, bytes)) return {};
  std::vector<uint8_t> png;
  if (!BmpToPng({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()}, png).empty()) return {};
  fs::path out = bmp;
  out.replace_extension(".png");
  if (!WriteWholeFile(out, {reinterpret_cast<const char*>(png.data()), png.size()})) return {};
  std::error_code error;
  // The bitmap is removed once the PNG is written; after a failed conversion it stays in the work
  // folder.
  fs::remove(bmp, error);
  return out;
}

}  // namespace

// Stops at the first check that fails, with the reason in why; passed is set after the last one.
// Screenshots and events are collected before the outcome is judged, so a failed proof carries
// them too.
ProofOutcome Prove(const ProofSession& session, const ProofRequest& request) {
  ProofOutcome outcome;
  const fs::path game = request.work / "game";
  std::error_code error;
  fs::create_directories(request.work, error);
  // Without an overwrite option, a file already present is an error, so the work folder must not
  // hold the game copy of an earlier run.
  fs::copy(PathFromUtf8(request.oldRoot), game, fs::copy_options::recursive, error);
  if (error) {
    outcome.why = "cannot copy OLD to " + PathToUtf8(game) + " (" + error.message() + ")";
    return outcome;
  }
  const fs::path update = game / "Update";
  fs::create_directories(update, error);
  const fs::path installer = update / PathFromUtf8(request.installerName);
  fs::copy_file(request.installer, installer, fs::copy_options::overwrite_existing, error);
  if (error) {
    outcome.why = "cannot copy the installer to " + PathToUtf8(installer) + " (" + error.message() + ")";
    return outcome;
  }
  const fs::path dialogBmp = request.work / "dialog.bmp", resultBmp = request.work / "result.bmp";
  // The driver takes its steps as arguments, in order: the dialog is captured before the install
  // step and the message box before it is answered, since neither would be there to capture
  // afterwards.
  const ChildRequest command =
      session.Command(request.driver, {"--timeout", kDriverTimeoutSeconds, session.HostPath(installer),
                                       "wait-dialog", "shot:" + session.HostPath(dialogBmp), "install",
                                       "wait-box", "shot:" + session.HostPath(resultBmp), "box:ok", "wait"});
  int driverCode = 0;
  std::string output;
  const bool ended = RunChild(command, request.stop, driverCode, output);
  if (Stopped(request.stop)) {
    outcome.interrupted = true;
    outcome.why = "interrupted";
    return outcome;
  }
  (void)WriteWholeFile(request.work / "driver.jsonl", output);
  outcome.dialogPng = ToPng(dialogBmp);
  outcome.resultPng = ToPng(resultBmp);
  if (!ended) {
    outcome.why = "the driver could not be run: " + output;
    return outcome;
  }

  std::vector<std::string> boxes;
  std::optional<int64_t> exitCode;
  std::string driverError;
  // Lines that do not begin with a brace are skipped as other output. A last line without a line
  // feed still counts. A line that begins with one but does not parse stays in events for the
  // reader and has no say in the checks.
  for (size_t at = 0; at < output.size();) {
    size_t end = output.find('\n', at);
    if (end == std::string::npos) end = output.size();
    const std::string line = output.substr(at, end - at);
    at = end + 1;
    if (line.empty() || line[0] != '{') continue;
    outcome.events.push_back(line);
    const nlohmann::json event = nlohmann::json::parse(line, nullptr, false);
    if (!event.is_object()) continue;
    const std::string kind = event.value("event", "");
    if (kind == "box") boxes.push_back(event.value("text", ""));
    // An exit event without a code counts as -1 and so fails the check for 0 below.
    if (kind == "exit") exitCode = event.value("code", int64_t{-1});
    if (kind == "error") driverError = event.value("step", "?");
  }
  // Checked first, because a driver that stopped early also leaves the box or the exit code
  // missing, and its step is the more useful reason.
  if (!driverError.empty()) {
    outcome.why = "the driver stopped at step " + driverError;
    return outcome;
  }
  // Exactly one box is required: an extra one fails the proof even if the success text was among
  // them.
  if (boxes.size() != 1) {
    outcome.why = std::to_string(boxes.size()) + " message boxes were shown, not the one success box";
    return outcome;
  }
  bool success = false;
  // The match is exact, against any one of the given texts, so an empty list fails every
  // installer.
  for (const std::string& text : request.successTexts) success = success || boxes[0] == text;
  if (!success) {
    outcome.why = "the installer said \"" + boxes[0] + "\", not its success text";
    return outcome;
  }
  if (!exitCode || *exitCode != 0) {
    outcome.why =
        "the installer's exit code was " + (exitCode ? std::to_string(*exitCode) : std::string("not seen"));
    return outcome;
  }
  // The installer, and its Update folder where OLD had none, are the
  // player's doing, not the patch's.
  fs::remove(installer, error);
  // fs::remove deletes a folder only when it is empty, so anything else the installer left in
  // Update stays there for the comparison to find.
  if (!fs::exists(PathFromUtf8(request.oldRoot) / "Update", error)) fs::remove(update, error);
  VerifyRequest compare;
  compare.newRoot = request.newRoot;
  compare.ignore = request.ignore;
  compare.stop = request.stop;
  std::vector<std::string> differences;
  // The callback gathers each kind of mismatch as a line of text. The verdict rests on the
  // returned code, not on whether that list is empty.
  const int code =
      CompareWithNew(compare, PathToUtf8(game), request.writesGameIni, [&](const VerifyEvent& e) {
        if (const auto* d = std::get_if<verify_event::Differs>(&e))
          differences.push_back("differs: " + d->what);
        if (const auto* l = std::get_if<verify_event::LeftBehind>(&e))
          differences.push_back("left behind: " + l->name);
        if (const auto* n = std::get_if<verify_event::NotCreated>(&e))
          differences.push_back("not created: " + n->name);
        if (const auto* x = std::get_if<verify_event::Error>(&e))
          differences.push_back(ProblemText(x->problem));
      });
  if (Stopped(request.stop)) {
    outcome.interrupted = true;
    outcome.why = "interrupted";
    return outcome;
  }
  if (code != EXIT_VERIFY_IDENTICAL) {
    outcome.events.insert(outcome.events.end(), differences.begin(), differences.end());
    outcome.why = "the installed tree is not NEW (" + std::to_string(differences.size()) + " differences)";
    return outcome;
  }
  std::string ini;
  // An unreadable ini is passed on as no value, and what InstalledVersion makes of it still has to
  // equal the target version.
  const PackedVersion version = InstalledVersion(
      ReadWholeFile(game / PathFromUtf8(kGameIniName), ini) ? std::optional<std::string>(ini) : std::nullopt);
  if (version != request.target) {
    outcome.why = "VERSION reads " + VersionText(version) + ", not " + VersionText(request.target);
    return outcome;
  }
  outcome.passed = true;
  return outcome;
}

}  // namespace qpatch::authoring

// The exit codes of qpatch, per command. Each value means one thing within
// its command and stays fixed, since scripts test for them. What each means
// is worded once, in the command's table below: its --help footer is made
// from it, and a test holds the tables of docs/commands.md to the same
// codes. Constants only; any thread.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "patch/apply_records.h"
#include "patch/first_write_check.h"

namespace qpatch::authoring {

// Every command: the arguments cannot be parsed or make no sense (as
// sysexits' EX_USAGE).
inline constexpr int EXIT_USAGE = 64;
// Every command: memory ran out, or a fault of qpatch stopped it (as
// sysexits' EX_SOFTWARE); the message says which.
inline constexpr int EXIT_INTERNAL = 70;

// qpatch apply.
inline constexpr int EXIT_APPLY_OK = 0;
inline constexpr int EXIT_APPLY_UNREADABLE = 1;
inline constexpr int EXIT_APPLY_CORRUPT = 2;
inline constexpr int EXIT_APPLY_OPEN_FAILED = 3;
inline constexpr int EXIT_APPLY_WRITE_FAILED = 4;
inline constexpr int EXIT_APPLY_CANCELLED = 5;
inline constexpr int EXIT_APPLY_NOT_BASE = 6;

// The exit code for the applier's result, or the check before the first
// write's (patch/first_write_check.h). A payload that is not there
// (APPLY_NOT_FOUND, which the applier itself never returns) is one that
// cannot be read.
constexpr int ApplyExitCode(int applyResult) {
  switch (applyResult) {
    case APPLY_OK: return EXIT_APPLY_OK;
    case APPLY_NOT_FOUND: return EXIT_APPLY_UNREADABLE;
    case APPLY_CORRUPT: return EXIT_APPLY_CORRUPT;
    case APPLY_OPEN_FAILED: return EXIT_APPLY_OPEN_FAILED;
    case APPLY_WRITE_FAILED: return EXIT_APPLY_WRITE_FAILED;
    case APPLY_CANCELLED: return EXIT_APPLY_CANCELLED;
    case CHECK_NOT_BASE:
      return EXIT_APPLY_NOT_BASE;
    default: return EXIT_APPLY_CORRUPT;
  }
}

// qpatch list.
inline constexpr int EXIT_LIST_OK = 0;
inline constexpr int EXIT_LIST_UNREADABLE = 1;
inline constexpr int EXIT_LIST_MALFORMED = 2;

// qpatch build, and BuildPatch's result (authoring/builder/patch_builder.h), which is
// every code but EXIT_BUILD_NO_INSTALLER.
inline constexpr int EXIT_BUILD_OK = 0;
inline constexpr int EXIT_BUILD_BAD_INPUT = 1;
inline constexpr int EXIT_BUILD_BAD_OUTPUT = 2;
inline constexpr int EXIT_BUILD_INTERRUPTED = 3;
inline constexpr int EXIT_BUILD_NO_INSTALLER = 4;
inline constexpr int EXIT_BUILD_FAILED_CHECK = 5;

// qpatch verify.
inline constexpr int EXIT_VERIFY_IDENTICAL = 0;
inline constexpr int EXIT_VERIFY_DIFFERENT = 1;
inline constexpr int EXIT_VERIFY_UNUSABLE = 2;
inline constexpr int EXIT_VERIFY_GATE_STOPS = 3;
inline constexpr int EXIT_VERIFY_INTERRUPTED = 4;

// qpatch pack.
inline constexpr int EXIT_PACK_OK = 0;
inline constexpr int EXIT_PACK_FAILED = 1;
inline constexpr int EXIT_PACK_WOULD_NOT_INSTALL = 2;
inline constexpr int EXIT_PACK_INTERRUPTED = 3;

// qpatch unpack.
inline constexpr int EXIT_UNPACK_OK = 0;
inline constexpr int EXIT_UNPACK_FAILED = 1;
inline constexpr int EXIT_UNPACK_INTERRUPTED = 3;

// qpatch inspect.
inline constexpr int EXIT_INSPECT_WHOLE = 0;
inline constexpr int EXIT_INSPECT_UNREADABLE = 1;
inline constexpr int EXIT_INSPECT_DAMAGED = 2;
// qpatch report: inspect's codes for what it read, and one of its own.
inline constexpr int EXIT_REPORT_NOT_WRITTEN = 3;  // the page cannot be written (nothing is left at REPORT)

// qpatch release: one family for every step, documented in one table
// (docs/release.md). RELEASE_DIR is left as it was with every code but 0.
inline constexpr int EXIT_RELEASE_OK = 0;
inline constexpr int EXIT_RELEASE_BUILD_FAILED = 1;   // build refused the trees or options, or failed
inline constexpr int EXIT_RELEASE_NOT_IDENTICAL = 2;  // verify of the folder or the exe: an OLD is not NEW
inline constexpr int EXIT_RELEASE_PACK_FAILED = 3;    // the stub or the patch cannot make an installer
inline constexpr int EXIT_RELEASE_SIGN_FAILED = 4;    // signing failed, or the signature or checksum fails
inline constexpr int EXIT_RELEASE_PROOF_FAILED = 5;   // the real installer did not bring an OLD to NEW
inline constexpr int EXIT_RELEASE_CANNOT_PROVE = 6;   // Wine, Xvfb, osslsigncode or the driver is missing
inline constexpr int EXIT_RELEASE_BAD_OUTPUT = 7;   // RELEASE_DIR is there (no --force), locked or unwritable
inline constexpr int EXIT_RELEASE_INTERRUPTED = 8;  // Ctrl-C or SIGTERM: the earlier release or none is left
// What one exit code of a command means, as its --help says it.
struct ExitCodeMeaning {
  int code;
  const char* meaning;
};

// A command's exit codes, in the order its --help lists them.
struct ExitCodeTable {
  const char* command;
  const char* separator;  // between two codes in the help text
  std::span<const ExitCodeMeaning> codes;
  const char* end;  // after the last one
};

inline constexpr ExitCodeMeaning kApplyCodes[] = {
    {EXIT_APPLY_OK, "applied"},
    {EXIT_APPLY_UNREADABLE, "a payload cannot be read"},
    {EXIT_APPLY_CORRUPT, "corrupt payload"},
    {EXIT_APPLY_OPEN_FAILED,
     "a target cannot be created or opened, or is one of the payloads, or a file the payloads write in place "
     "is missing or cannot be opened for writing (nothing is applied then)"},
    {EXIT_APPLY_WRITE_FAILED,
     "a write failed, or the volume lacks the room the payloads need (nothing is applied then)"},
    {EXIT_APPLY_CANCELLED, "cancelled (Ctrl-C)"},
    {EXIT_APPLY_NOT_BASE,
     "the folder is not the game the payloads were made from: a record writes past its file's end (nothing "
     "is "
     "applied)"},
    {EXIT_USAGE, "usage error"},
};
inline constexpr ExitCodeMeaning kListCodes[] = {
    {EXIT_LIST_OK, "listed"},
    {EXIT_LIST_UNREADABLE, "a payload cannot be read"},
    {EXIT_LIST_MALFORMED, "a malformed record (those before it are listed)"},
    {EXIT_USAGE, "usage error"},
};
inline constexpr ExitCodeMeaning kBuildCodes[] = {
    {EXIT_BUILD_OK, "built"},
    {EXIT_BUILD_BAD_INPUT,
     "a tree or file cannot become a patch (the message names it; also a patch too large for one installer)"},
    {EXIT_BUILD_BAD_OUTPUT,
     "the patch folder cannot be written or is not empty, or the --report page cannot be written (the patch "
     "is "
     "kept)"},
    {EXIT_BUILD_INTERRUPTED, "interrupted (Ctrl-C)"},
    {EXIT_BUILD_NO_INSTALLER, "--installer cannot be packed (the stub is checked first) or was interrupted"},
    {EXIT_BUILD_FAILED_CHECK,
     "the patch written fails its own check (a fault of qpatch or of the disk: nothing is moved into place)"},
    {EXIT_USAGE,
     "usage error (including a version or description the installer would read differently, one over 4096 "
     "bytes, a PATCH_DIR inside OLD or NEW, an --installer inside OLD, NEW or PATCH_DIR or onto a file that "
     "is not an installer, or a PATCH_DIR or --installer that another qpatch is writing)"},
};
inline constexpr ExitCodeMeaning kVerifyCodes[] = {
    {EXIT_VERIFY_IDENTICAL,
     "the patched copy equals NEW, of every OLD (with --allow-left-behind, but for what is left behind)"},
    {EXIT_VERIFY_DIFFERENT,
     "it differs (each difference, file or folder left behind and empty folder of NEW not created "
     "is printed)"},
    {EXIT_VERIFY_UNUSABLE,
     "the patch or a tree cannot be read or applied, or the installer could not install from the patch (an "
     "image checksum that does not match, or each problem qpatch inspect would list is printed)"},
    {EXIT_VERIFY_GATE_STOPS,
     "the installer would not install over OLD without a question, or would refuse it before its first write "
     "(the box it shows and why are printed)"},
    {EXIT_VERIFY_INTERRUPTED, "interrupted (Ctrl-C or SIGTERM; the temporary copy is removed)"},
    {EXIT_USAGE, "usage error (including a --work folder that is not empty or lies inside the inputs)"},
};
inline constexpr ExitCodeMeaning kPackCodes[] = {
    {EXIT_PACK_OK, "written"},
    {EXIT_PACK_FAILED, "the stub or the patch folder cannot be read or OUT cannot be written"},
    {EXIT_PACK_WOULD_NOT_INSTALL,
     "the installer could not install from config.txt or a payload (each problem is printed, also a file "
     "whose digest is not its SHA256SUMS line; --no-check packs anyway)"},
    {EXIT_PACK_INTERRUPTED, "interrupted (Ctrl-C or SIGTERM): OUT is left as it was"},
    {EXIT_USAGE,
     "usage error, including an OUT that is a folder, lies inside PATCH_DIR, is the stub or, without "
     "--force, is a file other than an installer, or that another qpatch is writing"},
};
inline constexpr ExitCodeMeaning kUnpackCodes[] = {
    {EXIT_UNPACK_OK, "written"},
    {EXIT_UNPACK_FAILED, "the installer carries no patch or cannot be read, or PATCH_DIR cannot be written"},
    {EXIT_UNPACK_INTERRUPTED, "interrupted (Ctrl-C or SIGTERM): PATCH_DIR is left as it was"},
    {EXIT_USAGE, "usage error (also another qpatch writing PATCH_DIR)"},
};
inline constexpr ExitCodeMeaning kInspectCodes[] = {
    {EXIT_INSPECT_WHOLE, "whole"},
    {EXIT_INSPECT_UNREADABLE, "PATH cannot be read as an installer or a patch folder"},
    {EXIT_INSPECT_DAMAGED,
     "damaged (a checksum that does not match, or a problem with the patch; each is printed)"},
    {EXIT_USAGE, "usage error"},
};
inline constexpr ExitCodeMeaning kReportCodes[] = {
    {EXIT_INSPECT_WHOLE, "whole"},
    {EXIT_INSPECT_UNREADABLE, "PATCH cannot be read as an installer or a patch folder (the page says why)"},
    {EXIT_INSPECT_DAMAGED, "damaged (the page lists each problem)"},
    {EXIT_REPORT_NOT_WRITTEN, "REPORT cannot be written"},
    {EXIT_USAGE, "usage error"},
};

inline constexpr ExitCodeMeaning kReleaseCodes[] = {
    {EXIT_RELEASE_OK, "released"},
    {EXIT_RELEASE_BUILD_FAILED, "build refused or failed"},
    {EXIT_RELEASE_NOT_IDENTICAL, "verify found an OLD that does not become NEW"},
    {EXIT_RELEASE_PACK_FAILED, "pack failed"},
    {EXIT_RELEASE_SIGN_FAILED, "signing failed, or the signature or checksum does not verify"},
    {EXIT_RELEASE_PROOF_FAILED, "the proof failed (what it saw is kept and named)"},
    {EXIT_RELEASE_CANNOT_PROVE, "Wine, Xvfb, osslsigncode or the driver is missing"},
    {EXIT_RELEASE_BAD_OUTPUT, "RELEASE_DIR exists (without --force), is locked or cannot be written"},
    {EXIT_RELEASE_INTERRUPTED, "interrupted"},
    {EXIT_USAGE, "usage error"},
};

inline constexpr ExitCodeTable kExitCodeTables[] = {
    {"apply", ", ", kApplyCodes, "."},
    {"list", ", ", kListCodes, "."},
    {"build", "; ", kBuildCodes, "."},
    {"verify", ", ", kVerifyCodes, "; with several OLD, the code of the first that fails."},
    {"pack", "; ", kPackCodes, ". Nothing is left at OUT on failure."},
    {"unpack", ", ", kUnpackCodes, "."},
    {"inspect", ", ", kInspectCodes, "."},
    {"report", ", ", kReportCodes, "."},
    {"release", "; ", kReleaseCodes, "."},
};

// The table of command ("apply", ...); the first when there is none such.
inline const ExitCodeTable& ExitCodesOf(std::string_view command) {
  for (const ExitCodeTable& table : kExitCodeTables) {
    if (command == table.command) return table;
  }
  return kExitCodeTables[0];
}

// "Exit codes: 0 applied, 1 ..., 64 usage error.": the table as the
// command's --help footer ends.
inline std::string ExitCodesHelp(std::string_view command) {
  const ExitCodeTable& table = ExitCodesOf(command);
  std::string text = "Exit codes: ";
  for (size_t i = 0; i < table.codes.size(); ++i) {
    if (i > 0) text += table.separator;
    text += std::to_string(table.codes[i].code) + " " + table.codes[i].meaning;
  }
  return text + table.end;
}

}  // namespace qpatch::authoring

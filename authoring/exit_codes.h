// The exit codes of qpatch, per command. Each value means one thing within
// its command and stays fixed, since scripts test for them; the table per
// command in docs/commands.md lists the same. Constants only; any thread.
#pragma once

#include "patch/apply_records.h"

namespace qpatch::authoring {

// Every command: the arguments cannot be parsed or make no sense (as
// sysexits' EX_USAGE).
inline constexpr int EXIT_USAGE = 64;

// qpatch apply.
inline constexpr int EXIT_APPLY_OK = 0;
inline constexpr int EXIT_APPLY_UNREADABLE = 1;   // a payload file cannot be opened or is too large
inline constexpr int EXIT_APPLY_CORRUPT = 2;      // a record is malformed or names an unsafe path
inline constexpr int EXIT_APPLY_OPEN_FAILED = 3;  // a target cannot be created or opened, or is a payload
inline constexpr int EXIT_APPLY_WRITE_FAILED = 4; // a write failed
inline constexpr int EXIT_APPLY_CANCELLED = 5;    // interrupted (Ctrl-C) between writes

// The exit code for the applier's result. A payload that is not there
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
    default: return EXIT_APPLY_CORRUPT;
  }
}

// qpatch list.
inline constexpr int EXIT_LIST_OK = 0;
inline constexpr int EXIT_LIST_UNREADABLE = 1;  // a payload file cannot be opened or is too large
inline constexpr int EXIT_LIST_MALFORMED = 2;   // a record is malformed (those before it are listed)

// qpatch build, and BuildPatch's result (authoring/patch_builder.h), which is
// every code but EXIT_BUILD_NO_INSTALLER.
inline constexpr int EXIT_BUILD_OK = 0;
inline constexpr int EXIT_BUILD_BAD_INPUT = 1;   // a tree or file cannot become a patch
inline constexpr int EXIT_BUILD_BAD_OUTPUT = 2;  // the patch folder cannot be written or is not empty
inline constexpr int EXIT_BUILD_INTERRUPTED = 3;  // Ctrl-C or SIGTERM: the folder is left as it was
inline constexpr int EXIT_BUILD_NO_INSTALLER = 4; // --installer cannot be packed (the stub is checked first)
inline constexpr int EXIT_BUILD_FAILED_CHECK = 5; // the patch written fails its own check: a fault of qpatch or the disk

// qpatch verify.
inline constexpr int EXIT_VERIFY_IDENTICAL = 0;   // the patched copy equals NEW
inline constexpr int EXIT_VERIFY_DIFFERENT = 1;   // it does not: each difference is printed
inline constexpr int EXIT_VERIFY_UNUSABLE = 2;    // the patch or a tree cannot be read, copied or applied
inline constexpr int EXIT_VERIFY_GATE_STOPS = 3;  // the installer would not go on without a question
inline constexpr int EXIT_VERIFY_INTERRUPTED = 4;  // Ctrl-C or SIGTERM: stopped, the temporary copy removed

// qpatch pack.
inline constexpr int EXIT_PACK_OK = 0;
inline constexpr int EXIT_PACK_FAILED = 1;           // the stub or the patch folder cannot be read, or OUT written
inline constexpr int EXIT_PACK_WOULD_NOT_INSTALL = 2;  // the installer could not install from config.txt or a payload
inline constexpr int EXIT_PACK_INTERRUPTED = 3;        // Ctrl-C or SIGTERM: OUT is left as it was

// qpatch unpack.
inline constexpr int EXIT_UNPACK_OK = 0;
inline constexpr int EXIT_UNPACK_FAILED = 1;  // the installer carries no patch or cannot be read, or PATCH_DIR written
inline constexpr int EXIT_UNPACK_INTERRUPTED = 3;  // Ctrl-C or SIGTERM: PATCH_DIR is left as it was

// qpatch inspect.
inline constexpr int EXIT_INSPECT_WHOLE = 0;       // everything the installer reads is there and reads whole
inline constexpr int EXIT_INSPECT_UNREADABLE = 1;  // PATH cannot be read as an installer or a patch folder
inline constexpr int EXIT_INSPECT_DAMAGED = 2;     // a problem is listed: a changed file, or a patch the installer would not install all of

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

}  // namespace qpatch::authoring

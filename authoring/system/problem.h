// The one problem type of the publisher's side: what went wrong as a value
// (a code, the side and path at fault, the values its message needs, the
// system's reason), worded in one place, ProblemText's table, and printed
// by one printer. Values only; any thread (PrintProblems writes to the FILE
// it is given).
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace qpatch::authoring {

// Where a problem lies; the text names OLD, NEW and the work copy.
enum class Side : uint8_t { kNone, kOld, kNew, kWorkCopy, kPatch };

// Each code has one row in ProblemText's table; the comment says which
// fields its text reads (path always, where it is not said otherwise).
// One code a line, its fields in a column.
// clang-format off
enum class ProblemCode : uint8_t {
  kNone,  // no problem at all

  // The judge's, about one part of a patch (path: "config.txt",
  // "payload-1602.bin", "SHA256SUMS" or "the installer").
  kConfigMissing,
  kFirstPayloadMissing,
  kStrayResource,    // detail: the resource, described
  kPayloadTooLarge,  // detail: its bytes; expected: the most one payload may have
  kPatchTooLarge,    // detail: the bytes of all parts; expected: the most
  kPayloadDamaged,   // detail: the damage (JudgePayload)
  kNoDigestLine,
  kDigestOfMissingFile,
  kDigestMismatch,  // detail: the SHA-256 computed; expected: the line's
  kNoDigestFile,
  kDigestFileRefused,  // detail: why its text does not read
  kChecksumProblem,    // detail: the checksum the header holds; expected: the file's sum
  kDigestsNotWritten,

  // qpatch verify's, each with its side.
  kWorkInside,    // path: --work; detail: the input's label it lies inside
  kWorkInUse,     // path: --work
  kWorkNotEmpty,  // a tree's folder under --work holds something
  kNoSuchTree,
  kPatchUnreadable,      // detail: the reader's message, naming the file
  kPatchRefused,         // the judge's problems follow as problems of their own
  kNoScratch,            // path: where none can be made
  kCannotCreate,         // reason
  kCannotOpen,           // reason
  kCannotRead,           // reason
  kCannotWrite,          // reason
  kCannotLink,           // detail: the first name of the file path would be linked to; reason
  kNotUtf8,              // no field: the work folder's name
  kApplyFailed,          // detail: the payload; reason: the applier's why
  kApplyFailedOnTarget,  // as kApplyFailed, at a target of path in the work copy
  kVersionNotRecorded,
  kGateStops,             // no field
  kIgnoreMatchesNothing,  // detail: the pattern
  kInterrupted,           // no field

  // qpatch build's refusals before it builds.
  kOptionRefused,  // path: the option as given ("--target"); detail: why its value is refused
  kNotAGameTree,   // side: OLD; path: the tree
  kDescriptionFileIsFolder,
  kDescriptionFileUnreadable,
  kInstallerInsideTree,  // path: --installer; detail: the tree it lies in, named
  kInstallerRefused,     // causes: pack's error and problems, a line each
  kNoOldTree,            // side: OLD
  kOldGameIniRefused,   // path: the game.ini as named to the publisher; detail: why its VERSION does not read
  kNewGameIniRefused,   // side: NEW; detail: why its VERSION does not read
  kSameOldVersion,      // path, detail: the two trees; expected: the version both read as
  kRuleExactSeveral,    // detail: how many old trees are given
  kTargetNotAbove,      // side: OLD; path: the tree; detail: its version; expected: the target
  kTargetDisagrees,     // side: NEW; detail: its version; expected: the target
  kDescriptionRefused,  // detail: NormalizeDescription's why
  kConfigTextRefused,   // detail: MakeConfigText's why (format/config.h)
  kDescriptionTooLong,  // detail: its bytes; expected: the most
  kGateOverNothing,     // path: the rule; detail: the gate's decision at the base; expected: the base

  // qpatch build's, as it reads the trees and writes the patch; the side
  // names the tree (and Problem::tree which old one).
  kBuildInterrupted,       // no field
  kPatchInsideTree,        // path: the patch folder; detail: the tree
  kNameRefused,            // detail: why the record format or Windows refuses the name
  kNameTooLongHere,        // detail: how long it is; it fits shorter game folders
  kOldHasFolder,           // side: NEW; detail: the old tree's label
  kOldHasFileForFolder,    // side: NEW; detail: the old tree's label; expected: its file's name
  kChangedWhileRead,       // no side
  kInPlaceTooLarge,        // path: the file of NEW
  kHardLinked,             // path: the file; detail: its other name
  kNothingToPatch,         // no field
  kNothingToPatchSeveral,  // no field
  kNotWritten,             // no side
  kNotReadBack,            // no side
  kNotReadBackWhy,         // detail: why
  kFailsOwnCheck,          // causes: the judge's problems, a line each

  // The tree scan's (ScanTree), about an entry of a tree; the caller gives the side.
  kNotAFolder,
  kCannotList,  // reason
  kNameNotUtf8,
  kSymbolicLink,
  kNoStamp,  // its size and time cannot be read
  kNotARegularFile,
  kCaseClash,  // detail: the other name, which differs only in case

  // qpatch build's warnings: the patch is built, and the publisher is told.
  kIgnoreMatchesNothingSeveral,  // detail: the pattern
  kLongNameAllowed,              // side: NEW; detail: how long it is
  kCaseRenamedFile,              // side: NEW; detail: the old tree's label; expected: its name there
  kCaseRenamedFolder,            // as kCaseRenamedFile, for a folder
  kEmptyFolder,                  // side: NEW; path: the folder
  kEmptyFolderSeveral,           // as kEmptyFolder, with several old trees
  kGateAsks,  // path: the old tree ("OLD" with one); detail: its version; expected: the gate's decision
  kGameIniOtherSettings,  // side: NEW
  kGameIniKeysChange,     // side: NEW; detail: the keys, ", " between
  kAtMostBelowOldest,     // detail: the oldest tree's version; expected: the base
  kDescriptionLines,      // detail: its lines
  kSmallFileLimitUnused,  // no field

  // The payload writer's, as the build writes the patch.
  kPatchGrownPast,       // detail: the most bytes of a patch; expected: the same in MiB
  kRecordTooLarge,       // path: the file; detail: its record's bytes; expected: the most a payload holds
  kOutOfPayloadIds,      // no field
  kCannotCut,            // reason
  kPatchFolderNotEmpty,  // path: the patch folder
  kCannotRemove,         // reason

  // The block encoder's, about a file of NEW it compresses.
  kShorterWhileRead,  // path: the file
  kEncoderFailed,     // path: the file
  kNoSuchLevel,       // detail: the level asked for; expected: the highest

  // The command line's last resort, for what no step of a command caught.
  kOutOfMemory,      // no field
  kUnexpectedFault,  // detail: what the library that failed said

  // qpatch pack's refusals (path: OUT, where it is not said otherwise).
  kPackFileUnsized,  // path: a file of the patch folder; reason
  kOutputNameEmpty,  // no field
  kOutputIsFolder,
  kOutputInsidePatch,  // detail: the patch folder
  kOutputIsStub,
  kOutputNotInstaller,     // detail: why it does not read as an installer qpatch pack made
  kStubUnreadable,         // path: the stub; detail: the image reader's why
  kNoStubBeside,           // as kStubUnreadable, for the default stub, which is not there; expected: its name
  kPatchFolderUnreadable,  // detail: the folder reader's message, naming the file
  kInstallerNotWritten,    // detail: the resource writer's message
  kCannotPutInPlace,       // reason

  // qpatch unpack's (path: the installer).
  kInstallerIsFolder,
  kInstallerUnreadable,  // detail: the image reader's why
  kCarriesNoPatch,       // detail: the configuration's resource id
  kCarriesNoPayload,     // detail: the first payload's resource id

  // The installer writer's, inside its passes over the files it copies.
  kInstallerPartFailed,  // detail: the file reader's or writer's words, naming the file

  // qpatch inspect's, after the path it was given.
  kNotAnInstaller,  // detail: why the file does not read as an installer that carries a patch

  // qpatch apply's and list's, each about the file or folder given (path).
  kRootNotUtf8,
  kPayloadUnopened,  // detail: the payload file's reader's words
  kNotAPayloadFile,  // detail: what the file is instead
  kTargetIsPayload,  // detail: the record; expected: the payload it aims at; reason: the applier's result's
                     // name
  kRecordStopped,    // reason: the record and why it stopped the apply or the listing (FailureText)

  // Why a record cannot carry a name (RecordNameProblem); path: the name.
  kRecordNameNotUtf8,
  kRecordNameTooLong,  // detail: its UTF-16 units; expected: the most a record holds
  kRecordNameCharacter,
  kRecordNameDotOrSpace,
  kRecordNameDevice,
  kRecordNameOutside,

  // Why a record stopped an apply or a walk (FailureText): path, the record
  // described; expected, the applier's result's name. First the record
  // reader's faults, then what each result means for a record read whole.
  kRecordCutNameLength,
  kRecordNameOverLimit,
  kRecordCutName,
  kRecordCutDataSize,
  kRecordCutOffset,
  kRecordCutData,
  kRecordUnsafeName,
  kRecordMalformed,
  kRecordApplied,
  kWholeImageUnread,
  kInPlaceOffsetUnreached,
  kWholeTargetNotCreated,
  kInPlaceTargetNotOpened,
  kRecordWriteFailed,
  kRecordCancelled,
  kRecordFailed,

  // Why the installer would not read config.txt (ConfigProblem); path: config.txt.
  kConfigEmpty,
  kConfigByteOrderMark,
  kConfigUtf16,
  kConfigNul,          // detail: the NUL's offset
  kConfigOverNothing,  // detail: how it reads (target, rule, base); expected: the base; reason: the gate's
                       // decision there

  // Why a whole-file record's image would not read (the judge's walk); path:
  // the record described; detail: " (block N)" for a fault of a block.
  kImageCutHeader,
  kImageNoBlockSize,
  kImageTooManyBlocks,
  kImageCutTable,
  kImageShortBlock,
  kImageCutBlocks,
  kImageSizeBeyondBytes,
  kImageUnreadable,

  // As kRecordFailed's, when memory ran out while the record was applied.
  kRecordOutOfMemory,

  // As the other image faults above: a block size and table no reader can allocate.
  kImageTooLarge,

  // The builder's, about an option a caller of the library gave.
  kNoSuchBlockSize,  // detail: the block size asked for, as given; expected: the range, worded

  // An output's lock (authoring/system/output_lock.h).
  kOutputLocked,  // path: the output as given; detail: the owner's process id; expected: the lock file
  kCannotLock,    // path: the lock file; reason

  // Bin/game.ini, the trees and the description, as qpatch build and verify meet them.
  kGameIniUnreadable,       // side; path: the game.ini; reason
  kNoNewGameIni,            // side: NEW; no field
  kNewHoldsNothing,         // side: NEW; path: the tree
  kNewLacksOldFiles,        // side: NEW; path: the tree; detail: how many files; expected: folders it lacks
  kDescriptionLineTooWide,  // detail: the widest line's number; expected: its width in dialog units

  // As the record reader's faults above: bytes after the last record too few to be one.
  kRecordTrailingBytes,  // as kRecordCutData's fields

  // qpatch release's.
  kReleaseDirExists,     // path: RELEASE_DIR
  kProgramMissing,       // path: the program; detail: the package that has it; expected: what else serves
  kProgramFailed,        // path: the program and what it did; detail: its exit code; reason: its output
  kReleaseCheckFailed,   // path: the step; detail: what it found
  kProofFailed,          // path: the OLD tree; detail: why; expected: where what it saw is kept

  // The installer's check before its first write stops the install: path the
  // game folder, detail the box it shows, reason why (the record and file).
  kInstallerRefuses,
  kLast = kInstallerRefuses,
};
// clang-format on

struct Problem {
  ProblemCode code = ProblemCode::kNone;
  Side side = Side::kNone;
  std::string path;
  std::string detail;
  std::string expected;
  std::string reason;  // the system's words (errno's or std::error_code's text), taken where it failed
  std::string tree;    // with Side::kOld, the old tree's root where several are given
  std::vector<Problem> causes;  // the problems this one stands for, worded where its text says

  Problem() = default;
  Problem(ProblemCode c, Side s = Side::kNone, std::string p = {}, std::string d = {}, std::string e = {},
          std::string r = {})
      : code(c),
        side(s),
        path(std::move(p)),
        detail(std::move(d)),
        expected(std::move(e)),
        reason(std::move(r)) {}

  // True when there is no problem.
  bool empty() const { return code == ProblemCode::kNone; }
};

// A problem of one part of a patch, as the judge finds it.
inline Problem PatchFileProblem(ProblemCode code, std::string part, std::string detail = {}, std::string expected = {}) {
  return Problem(code, Side::kPatch, std::move(part), std::move(detail), std::move(expected));
}

// The message for problem; "" for kNone.
std::string ProblemText(const Problem& problem);
// The message without the "path: " it opens with, where it does (the
// judge's problems), for listings that show the path on its own.
std::string ProblemWhy(const Problem& problem);

// problem's text after lead, on a line of its own. Nothing for kNone.
void PrintProblem(std::FILE* to, std::string_view lead, const Problem& problem);
// Each problem so, in order.
void PrintProblems(std::FILE* to, std::string_view lead, const std::vector<Problem>& problems);

}  // namespace qpatch::authoring

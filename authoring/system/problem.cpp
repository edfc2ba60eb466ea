/*
 * Turns a Problem, a code with a few text fields, into the line a user reads. The code picks a
 * template by its position in one table, and Fill then replaces the placeholders in it with the
 * problem's fields and some values derived from them. Causes are rendered through ProblemText
 * again, so a problem may nest others. ProblemWhy does the same with the leading path dropped, and
 * the print functions add a lead and a newline. The table has to follow the enum's order, which is
 * checked while compiling.
 */
#include "authoring/system/problem.h"

#include <array>
#include <string>

#include "authoring/system/limits.h"
#include "format/patch_folder.h"

namespace qpatch::authoring {
namespace {

// {side}, {path}, {detail}, {expected} and {reason} stand for the fields;
// {digests} for the digest file's name, {dialog_lines} for the lines the
// installer's dialog shows and {dialog_width} for the width of its text
// field, {expected_name} for the last name of expected's path, {lacks} for
// ", all of EXPECTED among them" when expected is not empty; {causes} for
// the causes' texts, a line each, and {indented_causes} for each on a line
// of its own under this one, indented.
struct Row {
  // Read only by RowsInCodeOrder: the lookup in Template goes by the row's position, so this field
  // is there to prove that the position is right.
  ProblemCode code;
  // A placeholder has to be spelled exactly as in Fill's list, braces included. One that Fill does
  // not know is no error; it reaches the user as it stands, braces and all.
  const char* text;
};

// A table laid out by hand, one row a code, so that rows stay whole.
// clang-format off
constexpr Row kTexts[] = {
    {ProblemCode::kNone, ""},
    {ProblemCode::kConfigMissing, "{path}: missing (no \"QPATCH\" {detail}): the installer refuses to start"},
    {ProblemCode::kFirstPayloadMissing, "{path}: missing: the installer has nothing to install"},
    {ProblemCode::kStrayResource, "{path}: {detail}: never read by the installer"},
    {ProblemCode::kPayloadTooLarge,
     "{path}: {detail} bytes, more than an installer carries in one payload ({expected})"},
    {ProblemCode::kPatchTooLarge,
     "{path}: the patch has {detail} bytes, more than an installer carries ({expected}): ship two patches "
     "through an intermediate version"},
    {ProblemCode::kPayloadDamaged, "{path}: {detail}"},
    {ProblemCode::kNoDigestLine,
     "{path}: has no line in {digests}, so nothing tells that it is the file that was built"},
    {ProblemCode::kDigestOfMissingFile,
     "{path}: is listed in {digests} but missing: the patch was cut short"},
    {ProblemCode::kDigestMismatch,
     "{path}: its SHA-256 is {detail}, but {digests} has {expected}: the file changed after it was built (a "
     "bad disk or copy?)"},
    {ProblemCode::kNoDigestFile,
     "{path}: missing (a patch folder made by hand?): nothing tells that its files are the ones that were "
     "built"},
    {ProblemCode::kDigestFileRefused, "{path}: {detail}"},
    {ProblemCode::kChecksumProblem,
     "{path}: the image checksum does not match the file (header {detail}, sum {expected}): changed after "
     "packing; the installer refuses to start"},
    {ProblemCode::kDigestsNotWritten,
     "{path}: not written, as the installer could not install from this patch"},
    {ProblemCode::kWorkInside,
     "--work {path}: the work folder lies inside {detail}; give a folder outside the trees and the patch"},
    {ProblemCode::kWorkInUse, "--work {path}: the work folder must be empty or missing"},
    {ProblemCode::kWorkNotEmpty, "{path}: the work folder must be empty or missing"},
    {ProblemCode::kNoSuchTree, "{side}{path}: no such folder"},
    {ProblemCode::kPatchUnreadable, "{detail}"},
    {ProblemCode::kPatchRefused, "{path}: the installer could not install from this patch"},
    {ProblemCode::kNoScratch, "no scratch folder can be made in {path}"},
    {ProblemCode::kCannotCreate, "{side}{path}: cannot be created ({reason})"},
    {ProblemCode::kCannotOpen, "{side}{path}: cannot be opened ({reason})"},
    {ProblemCode::kCannotRead, "{side}{path}: cannot be read ({reason})"},
    {ProblemCode::kCannotWrite, "{side}{path}: cannot be written ({reason})"},
    {ProblemCode::kCannotLink, "{side}{path}: cannot be linked to {detail} as in OLD ({reason})"},
    {ProblemCode::kNotUtf8, "the work folder's name is not UTF-8"},
    {ProblemCode::kApplyFailed, "{detail}: {reason}"},
    {ProblemCode::kApplyFailedOnTarget, "{detail}: {reason} (in the work copy {path})"},
    {ProblemCode::kVersionNotRecorded, "{side}{path}: the version cannot be recorded"},
    {ProblemCode::kGateStops, "the installer would not install this patch over OLD without a question"},
    {ProblemCode::kIgnoreMatchesNothing, "--ignore {detail} matches nothing in OLD or NEW"},
    {ProblemCode::kInterrupted, "interrupted"},
    {ProblemCode::kOptionRefused, "{path}: {detail}"},
    {ProblemCode::kNotAGameTree,
     "{side}{path} has no Bin/Tolmir2.exe, so the installer would refuse to start over it: give the game "
     "folder (the one that holds Bin)"},
    {ProblemCode::kDescriptionFileIsFolder, "--description-file {path}: is a folder, not a file"},
    {ProblemCode::kDescriptionFileUnreadable, "--description-file {path}: cannot be read"},
    {ProblemCode::kInstallerInsideTree,
     "--installer {path}: lies inside {detail}; write the installer outside the trees"},
    {ProblemCode::kInstallerRefused, "--installer: {causes}"},
    {ProblemCode::kNoOldTree, "{side}no old tree is given"},
    {ProblemCode::kOldGameIniRefused, "{path}: {detail}; fix it or give --base"},
    {ProblemCode::kNewGameIniRefused, "NEW's Bin/game.ini: {detail}"},
    {ProblemCode::kSameOldVersion,
     "{path} and {detail} both read as version {expected} (Bin/game.ini): give each old version once"},
    {ProblemCode::kRuleExactSeveral,
     "--rule exact lets only one version through, but {detail} old trees are given (the default for several "
     "is at-most)"},
    {ProblemCode::kTargetNotAbove, "--target {expected} is not above {path}'s version {detail}"},
    {ProblemCode::kTargetDisagrees,
     "--target {expected} disagrees with NEW's Bin/game.ini, which reads as {detail} (the installer records "
     "the target)"},
    {ProblemCode::kDescriptionRefused, "{detail}"},
    {ProblemCode::kConfigTextRefused, "{detail}"},
    {ProblemCode::kDescriptionTooLong,
     "the description has {detail} bytes, more than {expected}; the installer's dialog shows about "
     "{dialog_lines} lines of it"},
    {ProblemCode::kGateOverNothing,
     "--rule {path}: the installer would install this patch over no version (over {expected} it {detail}); "
     "use --rule exact or at-most with --base"},
    {ProblemCode::kBuildInterrupted, "interrupted: the patch folder is left as it was"},
    {ProblemCode::kPatchInsideTree, "{path}: the patch folder lies inside {detail}"},
    {ProblemCode::kNameRefused, "{side}{path}: {detail}"},
    {ProblemCode::kNameTooLongHere,
     "{side}{path}: {detail}; --allow-long-names builds it for shorter game folders"},
    {ProblemCode::kOldHasFolder,
     "{side}{path}: {detail} has a folder of that name, which a patch cannot remove"},
    {ProblemCode::kOldHasFileForFolder,
     "{side}{path}: {detail} has a file {expected} where NEW has a folder, which a patch cannot change"},
    {ProblemCode::kChangedWhileRead, "{path}: changed while it was being read"},
    {ProblemCode::kInPlaceTooLarge, "{path}: an in-place record does not fit a payload"},
    {ProblemCode::kHardLinked,
     "{side}{path} and {detail} are one file (hard links): patching {path} in place would change {detail} "
     "too; make them separate files"},
    {ProblemCode::kNothingToPatch, "OLD and NEW hold the same files: there is nothing to patch"},
    {ProblemCode::kNothingToPatchSeveral,
     "every old tree holds the same files as NEW: there is nothing to patch"},
    {ProblemCode::kNotWritten, "{path}: cannot be written"},
    {ProblemCode::kNotReadBack, "{path}: cannot be read back"},
    {ProblemCode::kNotReadBackWhy, "{path}: cannot be read back ({detail})"},
    {ProblemCode::kFailsOwnCheck,
     "the patch it wrote fails its own check, a fault of qpatch or of the disk (nothing was moved into "
     "place; please report it):{indented_causes}"},
    {ProblemCode::kNotAFolder, "{side}{path}: not a folder"},
    {ProblemCode::kCannotList, "{side}{path}: cannot be listed ({reason})"},
    {ProblemCode::kNameNotUtf8, "{side}{path}: the name is not valid UTF-8"},
    {ProblemCode::kSymbolicLink, "{side}{path}: a symbolic link, which a patch cannot carry"},
    {ProblemCode::kNoStamp, "{side}{path}: cannot be read"},
    {ProblemCode::kNotARegularFile, "{side}{path}: not a regular file"},
    {ProblemCode::kCaseClash, "{side}{path} and {detail}: one file on Windows, which ignores case in names"},
    {ProblemCode::kIgnoreMatchesNothingSeveral, "--ignore {detail} matches nothing in the old trees or NEW"},
    {ProblemCode::kLongNameAllowed, "{side}{path}: {detail}"},
    {ProblemCode::kCaseRenamedFile,
     "{side}{path} is {detail}'s {expected} in another case: patched as the same file, and Windows keeps the "
     "name {expected_name}"},
    {ProblemCode::kCaseRenamedFolder,
     "{side}{path}/ is {detail}'s {expected}/ in another case: patched as the same folder, and Windows keeps "
     "the name {expected_name}"},
    {ProblemCode::kEmptyFolder,
     "{side}{path}/: an empty folder, which the patch cannot create in OLD (a patch creates only the folders "
     "that hold its files)"},
    {ProblemCode::kEmptyFolderSeveral,
     "{side}{path}/: an empty folder, which the patch cannot create in every old tree (a patch creates only "
     "the folders that hold its files)"},
    {ProblemCode::kGateAsks, "over {path} (Bin/game.ini reads as {detail}) the installer {expected}"},
    {ProblemCode::kGameIniOtherSettings,
     "NEW's Bin/game.ini: other settings differ beside VERSION, which the patch does not carry: it leaves "
     "game.ini out (it holds the player's settings) and the installer writes only VERSION; "
     "--include-game-ini puts the whole file in"},
    {ProblemCode::kGameIniKeysChange,
     "NEW's Bin/game.ini: it changes {detail} beside VERSION, which the patch does not carry: it leaves "
     "game.ini out (it holds the player's settings) and the installer writes only VERSION; "
     "--include-game-ini puts the whole file in"},
    {ProblemCode::kAtMostBelowOldest,
     "rule <= {expected} also installs without a question over any version below {detail}, the oldest tree "
     "given, which nothing has checked"},
    {ProblemCode::kDescriptionLines,
     "the description has {detail} lines; the installer's dialog shows {dialog_lines} without scrolling"},
    {ProblemCode::kSmallFileLimitUnused,
     "--small-file-limit is no longer used: every file that changed and kept or grew its size is sent whole "
     "or in place, whichever takes fewer bytes"},
    {ProblemCode::kPatchGrownPast,
     "the patch has grown past {detail} bytes ({expected} MiB), more than one installer carries: ship two "
     "patches through an intermediate version (OLD -> MID, then MID -> NEW)"},
    {ProblemCode::kRecordTooLarge,
     "{path}: its record takes {detail} bytes, more than a payload can hold ({expected})"},
    {ProblemCode::kOutOfPayloadIds,
     "the patch needs more payload files than an installer has resource ids for (raise --max-payload-size)"},
    {ProblemCode::kCannotCut, "{side}{path}: cannot be cut ({reason})"},
    {ProblemCode::kPatchFolderNotEmpty, "{path}: not empty (--force replaces its patch files)"},
    {ProblemCode::kCannotRemove, "{side}{path}: cannot be removed ({reason})"},
    {ProblemCode::kShorterWhileRead, "{side}{path}: changed while it was being read (it is shorter now)"},
    {ProblemCode::kEncoderFailed, "{side}{path}: the LZMA encoder failed (out of memory?)"},
    {ProblemCode::kNoSuchLevel, "{side}no LZMA level {detail} (0 to {expected})"},
    {ProblemCode::kOutOfMemory, "out of memory"},
    {ProblemCode::kUnexpectedFault, "stopped by a fault of qpatch ({detail}); please report it"},
    {ProblemCode::kPackFileUnsized, "{path}: {reason}"},
    {ProblemCode::kOutputNameEmpty, "the installer's name is empty"},
    {ProblemCode::kOutputIsFolder, "{path}: is a folder; name the installer file to write"},
    {ProblemCode::kOutputInsidePatch,
     "{path}: lies inside the patch folder {detail}, which it is packed from"},
    {ProblemCode::kOutputIsStub, "{path}: is the stub; packing would overwrite its own input"},
    {ProblemCode::kOutputNotInstaller,
     "{path}: exists and is not an installer made by qpatch pack ({detail}); --force replaces it"},
    {ProblemCode::kStubUnreadable, "{path}: {detail}"},
    {ProblemCode::kNoStubBeside,
     "{path}: {detail} (there is no stub beside qpatch: pass --stub, e.g. --stub "
     "build/windows/installer/{expected})"},
    {ProblemCode::kPatchFolderUnreadable, "{detail}"},
    {ProblemCode::kInstallerNotWritten, "{detail}"},
    {ProblemCode::kCannotPutInPlace, "cannot write {path}: {reason}"},
    {ProblemCode::kInstallerIsFolder, "{path}: is a folder; give the installer's file (.exe)"},
    {ProblemCode::kInstallerUnreadable, "{path}: {detail}"},
    {ProblemCode::kCarriesNoPatch, "{path}: carries no patch (no \"QPATCH\" {detail})"},
    {ProblemCode::kCarriesNoPayload, "{path}: carries no payload (no \"QPATCH\" {detail})"},
    {ProblemCode::kInstallerPartFailed, "{detail}"},
    {ProblemCode::kNotAnInstaller, "{detail}"},
    {ProblemCode::kRootNotUtf8, "{path}: the folder name is not valid UTF-8"},
    {ProblemCode::kPayloadUnopened, "{path}: {detail}"},
    {ProblemCode::kNotAPayloadFile, "{path}: cannot be read as a payload: {detail}"},
    {ProblemCode::kTargetIsPayload,
     "{path}: {detail}: its target is a payload being applied, {expected} ({reason})"},
    {ProblemCode::kRecordStopped, "{path}: {reason}"},
    {ProblemCode::kRecordNameNotUtf8, "{side}{path}: the name is not valid UTF-8"},
    {ProblemCode::kRecordNameTooLong,
     "{side}{path}: the name is {detail} UTF-16 units long; a record name holds at most {expected}"},
    {ProblemCode::kRecordNameCharacter,
     "{side}{path}: the name holds a character that Windows does not allow in file names"},
    {ProblemCode::kRecordNameDotOrSpace,
     "{side}{path}: a part of the name ends in a dot or a space, which Windows drops"},
    {ProblemCode::kRecordNameDevice,
     "{side}{path}: a part of the name is a device name, which Windows opens as the device"},
    {ProblemCode::kRecordNameOutside, "{side}{path}: the name would reach outside the game folder"},
    {ProblemCode::kRecordCutNameLength, "{path}: the payload ends inside the name length ({expected})"},
    {ProblemCode::kRecordNameOverLimit, "{path}: the name is longer than 511 units ({expected})"},
    {ProblemCode::kRecordCutName, "{path}: the payload ends inside the name ({expected})"},
    {ProblemCode::kRecordCutDataSize, "{path}: the payload ends inside the data size ({expected})"},
    {ProblemCode::kRecordCutOffset, "{path}: the payload ends inside the offset ({expected})"},
    {ProblemCode::kRecordCutData, "{path}: the data size runs past the end of the payload ({expected})"},
    {ProblemCode::kRecordUnsafeName,
     "{path}: the name leaves the game folder or names a device ({expected})"},
    {ProblemCode::kRecordMalformed, "{path}: the record is malformed ({expected})"},
    {ProblemCode::kRecordApplied, "{path}: applied ({expected})"},
    {ProblemCode::kWholeImageUnread, "{path}: the file image cannot be read or decodes short ({expected})"},
    {ProblemCode::kInPlaceOffsetUnreached,
     "{path}: the offset cannot be reached in the target file ({expected})"},
    {ProblemCode::kWholeTargetNotCreated, "{path}: the target file cannot be created ({expected})"},
    {ProblemCode::kInPlaceTargetNotOpened,
     "{path}: the target file cannot be opened (it must exist) ({expected})"},
    {ProblemCode::kRecordWriteFailed,
     "{path}: a write to the target file failed (is the disk full?) ({expected})"},
    {ProblemCode::kRecordCancelled, "{path}: cancelled ({expected})"},
    {ProblemCode::kRecordFailed, "{path}: failed ({expected})"},
    {ProblemCode::kConfigEmpty, "{path}: empty: the installer would refuse to start"},
    {ProblemCode::kConfigByteOrderMark,
     "{path}: a byte-order mark opens it, which the installer reads as part of the first number (every "
     "version then reads as 0.0.0.0); save it without one"},
    {ProblemCode::kConfigUtf16,
     "{path}: UTF-16 text; the installer reads it byte by byte (save it as UTF-8 without a byte-order mark)"},
    {ProblemCode::kConfigNul,
     "{path}: a NUL byte at byte {detail}, where the installer stops reading (UTF-16 text looks so)"},
    {ProblemCode::kConfigOverNothing,
     "{path}: reads as {detail}: the installer would go on over no installed version (over {expected} it "
     "{reason})"},
    {ProblemCode::kImageCutHeader, "{path}: its image header is cut short{detail}"},
    {ProblemCode::kImageNoBlockSize, "{path}: its image has a block size of 0{detail}"},
    {ProblemCode::kImageTooManyBlocks, "{path}: its image claims more blocks than a table can hold{detail}"},
    {ProblemCode::kImageCutTable, "{path}: its image's block table runs past the record{detail}"},
    {ProblemCode::kImageShortBlock,
     "{path}: a block of its image is shorter than the block's properties{detail}"},
    {ProblemCode::kImageCutBlocks, "{path}: the blocks of its image run past the record{detail}"},
    {ProblemCode::kImageSizeBeyondBytes,
     "{path}: its image claims more decoded bytes than its compressed bytes can hold{detail}"},
    {ProblemCode::kImageUnreadable, "{path}: its image cannot be read{detail}"},
    {ProblemCode::kRecordOutOfMemory, "{path}: out of memory ({expected})"},
    {ProblemCode::kImageTooLarge,
     "{path}: its image's block size and table need more memory than a reader can allocate{detail}"},
    {ProblemCode::kNoSuchBlockSize, "{detail} is no block size: a power of two from {expected} bytes"},
    {ProblemCode::kOutputLocked,
     "another qpatch is writing {path} (process {detail} holds {expected}; should no qpatch run, remove that "
     "file)"},
    {ProblemCode::kCannotLock, "{path}: the lock file cannot be made or read ({reason})"},
    {ProblemCode::kGameIniUnreadable, "{side}{path}: cannot be read ({reason}), so its VERSION is not known"},
    {ProblemCode::kNoNewGameIni,
     "NEW has no Bin/game.ini: the installer creates one holding only [GAME] VERSION, so the patched game "
     "differs from NEW there (qpatch verify reports it)"},
    {ProblemCode::kNewHoldsNothing,
     "{side}{path} holds no files: there is nothing to patch (a patch cannot delete files); is it the right "
     "folder?"},
    {ProblemCode::kNewLacksOldFiles,
     "{side}{path} lacks {detail} of OLD's files{lacks} and holds nothing new or changed: there is "
     "nothing to patch (a patch cannot delete files); is it the right folder, copied whole?"},
    {ProblemCode::kDescriptionLineTooWide,
     "line {detail} of the description is {expected} dialog units wide; the installer's text field shows "
     "{dialog_width} (28 Chinese characters or 57 Latin ones) and does not wrap, so the rest of the line is "
     "hidden"},
    {ProblemCode::kRecordTrailingBytes,
     "{path}: the bytes left are too few to form a record (one takes at least 11) ({expected})"},
    {ProblemCode::kReleaseDirExists,
     "{path}: already there (--force replaces it once the new release is complete)"},
    {ProblemCode::kProgramMissing, "{path}: not found: install {detail}{expected}"},
    {ProblemCode::kProgramFailed, "{path}: failed (exit code {detail}){reason}"},
    {ProblemCode::kReleaseCheckFailed, "{path}: {detail}"},
    {ProblemCode::kProofFailed, "proof on {path}: {detail}; kept: {expected}"},
    {ProblemCode::kInstallerRefuses,
     "{side}{path}: the installer would refuse before its first write, showing {detail}: {reason}"},
};
// clang-format on

constexpr bool RowsInCodeOrder() {
  // Compares each row's code with its index. A row left out in the middle shows at once, because
  // the rows after it are then one place too early: without the row for code 5, index 5 holds code
  // 6 and the result is false.
  for (size_t i = 0; i < std::size(kTexts); ++i) {
    if (static_cast<size_t>(kTexts[i].code) != i) return false;
  }
  // Catches what the loop cannot see, rows missing at the end, where those present are still in
  // order. kLast must have the value of the last code: if that is 9, the table needs 10 rows, for
  // the codes 0 to 9.
  return static_cast<size_t>(ProblemCode::kLast) + 1 == std::size(kTexts);
}
// Stops the build when a code is added, moved or removed without its row. Template relies on this,
// as it takes the row by index and never compares codes; with a shifted table it would print
// another problem's text.
static_assert(RowsInCodeOrder(), "one row per code, in the enum's order");

// Indexed by the numeric value of Side, so the strings must stay in that enum's order, and a new
// side needs its string at the matching place. The separator is part of the string, which lets a
// template write {side}{path} and still read well when the side is empty.
constexpr const char* kSideText[] = {"", "OLD: ", "NEW: ", "work copy: ", ""};

// Returns a view of a string literal, which lives as long as the program, so callers may keep the
// view or cut pieces off it without copying.
std::string_view Template(const Problem& problem) {
  const auto row = static_cast<size_t>(problem.code);
  // A code outside the table, such as one made by a cast, is shown by its detail alone instead of
  // reading past the end of the rows.
  return row < std::size(kTexts) ? kTexts[row].text : "{detail}";
}

// Makes one pass over the template from left to right and builds the result in a new string. The
// derived values are all prepared first, whether this template uses them or not, so the loop
// itself only has to look names up. Calls itself through ProblemText for the causes, one level for
// each level of nesting.
std::string Fill(std::string_view text, const Problem& problem) {
  // The dialog's limits are constants, so their text is made once, on the first call, and kept;
  // the initialization of a local static is safe when several threads arrive together.
  static const std::string dialogLines = std::to_string(kDialogLines);
  static const std::string dialogWidth = std::to_string(kDialogTextWidthUnits);
  // Carries its own comma and words because the whole phrase has to vanish when nothing is named.
  // With expected "Data" the text reads "lacks 12 of OLD's files, all of Data among them and holds
  // nothing new"; with expected empty it goes straight from "files" to "and".
  const std::string lacks = problem.expected.empty() ? "" : ", all of " + problem.expected + " among them";
  // With a tree named, the old side says which one, so that several old trees can be told apart:
  // tree "v1" gives "OLD v1: ", an empty tree the plain "OLD: ". For the other sides a tree name
  // is ignored.
  const std::string side = problem.side == Side::kOld && !problem.tree.empty()
                               ? "OLD " + problem.tree + ": "
                               : std::string(kSideText[static_cast<size_t>(problem.side)]);
  // The same causes are joined in two ways. Two causes with the texts A and B give A, a line break
  // and B in the first string, which can follow words on the same line. The second puts a line
  // break and two spaces before A and before B, so a template can place it straight after a colon.
  std::string causes, indented;
  for (const Problem& cause : problem.causes) {
    // Rendered with its own code, side and path, so a cause reads as a full message. If it has
    // causes itself, their lines are already part of this text; the indentation below goes before
    // its first line only.
    const std::string text = ProblemText(cause);
    // The separator goes in only once something has been collected, so the joined text neither
    // starts nor ends with a line break.
    causes += (causes.empty() ? "" : "\n") + text;
    indented += "\n  " + text;
  }
  // Holds views, not copies: they point into problem and into the local strings above, so those
  // must be complete before this array is built and must not change while it is used. Appending to
  // causes after this point could leave a view of freed memory. A new placeholder needs its entry
  // here.
  const std::pair<std::string_view, std::string_view> fields[] = {
      {"{side}", side},
      {"{path}", problem.path},
      {"{detail}", problem.detail},
      {"{expected}", problem.expected},
      {"{reason}", problem.reason},
      {"{digests}", kDigestFileName},
      {"{dialog_lines}", dialogLines},
      {"{dialog_width}", dialogWidth},
      {"{lacks}", lacks},
      {"{expected_name}", std::string_view(problem.expected).substr(problem.expected.rfind('/') + 1)},
      {"{causes}", causes},
      {"{indented_causes}", indented},
  };
  std::string out;
  // There is no step in the loop header because the two cases advance differently: by a whole
  // placeholder or by one character. Each round does exactly one of them, so the loop ends.
  for (size_t at = 0; at < text.size();) {
    bool replaced = false;
    if (text[at] == '{') {
      for (const auto& [name, value] : fields) {
        // The closing brace is part of the compared name, so {expected} cannot match the start of
        // {expected_name}, and the order of the list does not matter. Near the end of the template
        // substr returns fewer characters, which then simply differ.
        if (text.substr(at, name.size()) == name) {
          // The value goes to the output and is not scanned again. A file whose name contains
          // "{detail}" is therefore printed under that very name and cannot pull another field
          // into the message.
          out += value;
          // Moves on by the length of the placeholder in the template, not of the value: after
          // {path}, which has 6 characters, reading goes on 6 further, however long the path is.
          at += name.size();
          replaced = true;
          break;
        }
      }
    }
    // Copies ordinary text, and also a brace that opens no known placeholder; what follows such a
    // brace is then taken character by character like the rest.
    if (!replaced) out += text[at++];
  }
  return out;
}

}  // namespace

// The full message, without a newline at its end. Fill comes back here for each cause, so a
// problem must not contain itself; as causes are held by value in what Fill walks through, the
// depth is that of the problem given.
std::string ProblemText(const Problem& problem) { return Fill(Template(problem), problem); }

// For callers that have named the path already and want only what is wrong with it: kNotWritten
// gives "cannot be written" instead of the path, a colon and those words. The side and the other
// fields are filled in as in ProblemText, and causes keep their own paths.
std::string ProblemWhy(const Problem& problem) {
  std::string_view text = Template(problem);
  // The cut is made in the template, before filling, so it does not depend on what the path
  // contains; 8 is the length of "{path}: ", with its colon and space. Templates that start
  // otherwise, with {side}{path} for example, are kept whole even when the side turns out empty.
  if (text.starts_with("{path}: ")) text.remove_prefix(8);
  return Fill(text, problem);
}

void PrintProblem(std::FILE* to, std::string_view lead, const Problem& problem) {
  // An empty problem stands for success, so a caller may pass on a result without testing it
  // first; nothing is printed then, not even the lead or a blank line.
  if (problem.empty()) return;
  // The lead is a view that need not end in a NUL, so its length is passed along as the precision,
  // which printf takes as an int. The message goes through %s and not in as the format, because a
  // path may hold percent signs.
  std::fprintf(to, "%.*s%s\n", static_cast<int>(lead.size()), lead.data(), ProblemText(problem).c_str());
}

// Prints in the order of the vector, with the same lead before each problem. Empty ones are
// skipped by PrintProblem. A message of several lines, such as one with indented causes, gets the
// lead on its first line only.
void PrintProblems(std::FILE* to, std::string_view lead, const std::vector<Problem>& problems) {
  for (const Problem& p : problems) PrintProblem(to, lead, p);
}

}  // namespace qpatch::authoring

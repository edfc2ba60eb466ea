/*
 * Open readies the patch folder and an empty staging folder in it, the caller writes its files at
 * the paths Stage returns, and Commit swaps them for the earlier patch. What is made on the way is
 * held as Temporary objects, and until Commit sets committed_ the destructor removes them. Open
 * must succeed before Stage or Commit, since both build on the paths it sets.
 */
#include "authoring/ship/patch_output.h"

#include <algorithm>
#include <system_error>

#include "authoring/system/file_io.h"
#include "format/patch_folder.h"

namespace qpatch::authoring {
namespace {

// The files of dir that belong to a patch, config.txt first.
Problem PatchFilesOf(const fs::path& dir, std::vector<fs::path>& out, bool& others) {
  std::error_code error;
  out.clear();
  others = false;
  // Stepped with an error code: the range-for's ++ throws when the listing
  // fails part-way.
  for (fs::directory_iterator it(dir, error), end; !error && it != end; it.increment(error)) {
    const fs::directory_entry& entry = *it;
    const std::string name = PathToUtf8(entry.path().filename());
    if (name == kStagingFolderName) continue;
    const PatchFileKind kind = ClassifyPatchFileName(name).kind;
    if (kind == PatchFileKind::kConfig) {
      // Directory order is unspecified, so config.txt is put in front whenever it turns up; Commit
      // relies on that place to remove it first and move it last.
      out.insert(out.begin(), entry.path());
    } else if (kind != PatchFileKind::kOther) {
      out.push_back(entry.path());
    } else {
      others = true;
    }
  }
  if (error) return Problem(ProblemCode::kCannotList, Side::kNone, PathToUtf8(dir), {}, {}, error.message());
  return {};
}

}  // namespace

PatchOutput::~PatchOutput() {
  if (committed_) return;
  // Contents go before their folders, and the made folders go deepest first, so that each is empty
  // by its turn.
  for (Temporary& file : stagedTemporaries_) (void)file.Remove();
  (void)stagingTemporary_.Remove();
  for (auto folder = madeTemporaries_.rbegin(); folder != madeTemporaries_.rend(); ++folder) {
    (void)folder->Remove();  // only when empty
  }
}

fs::path PatchOutput::Stage(std::string_view name) {
  const fs::path path = staging_ / PathFromUtf8(name);
  stagedTemporaries_.emplace_back().Register(path, TemporaryKind::kFile);
  return path;
}

Problem PatchOutput::Open(const fs::path& dir, bool force) {
  dir_ = dir;
  std::error_code error;
  const std::string name = PathToUtf8(dir);
  // symlink_status does not follow a link, so a dangling link counts as existing and is refused as
  // no folder, while a link to a folder passes.
  if (fs::exists(fs::symlink_status(dir, error))) {
    if (!fs::is_directory(dir, error)) return Problem(ProblemCode::kNotAFolder, Side::kNone, name);
    std::vector<fs::path> earlier;
    bool others = false;
    if (Problem p = PatchFilesOf(dir, earlier, others); !p.empty()) return p;
    if ((others || !earlier.empty()) && !force) return Problem(ProblemCode::kPatchFolderNotEmpty, Side::kNone, name);
  } else {
    // Collects the missing folders upwards: with /a present and dir /a/b/c, made_ becomes /a/b/c,
    // /a/b.
    for (fs::path p = fs::absolute(dir, error); !p.empty() && !fs::exists(p, error);
         p = p.parent_path()) {
      made_.push_back(p);
      // A root is its own parent, so a missing one would keep this loop going.
      if (p == p.parent_path()) break;
    }
    for (auto p = made_.rbegin(); p != made_.rend(); ++p) {
      madeTemporaries_.emplace_back().Register(*p, TemporaryKind::kEmptyFolder);
    }
    // create_directories also returns false when the folder is already there, so the error has to
    // be looked at too.
    if (!fs::create_directories(dir, error) && error) {
      for (Temporary& folder : madeTemporaries_) folder.Keep();
      madeTemporaries_.clear();
      made_.clear();
      return Problem(ProblemCode::kCannotCreate, Side::kNone, name, {}, {}, error.message());
    }
  }
  staging_ = dir / kStagingFolderName;
  fs::remove_all(staging_, error);  // left by a build that was killed
  if (error) {
    const std::string staged = PathToUtf8(staging_);
    staging_.clear();
    return Problem(ProblemCode::kCannotCreate, Side::kNone, staged, {}, {}, error.message());
  }
  stagingTemporary_.Register(staging_, TemporaryKind::kFolder);
  if (!fs::create_directory(staging_, error)) {
    const std::string staged = PathToUtf8(staging_);
    stagingTemporary_.Keep();
    staging_.clear();
    return Problem(ProblemCode::kCannotCreate, Side::kNone, staged, {}, {}, error.message());
  }
  return {};
}

Problem PatchOutput::Commit() {
  // A patch folder half moved would hold neither patch.
  const InterruptsHeld held;
  std::error_code error;
  std::vector<fs::path> earlier, staged;
  bool others = false;
  // Both listings come before the first removal, so a folder that cannot be listed leaves the
  // earlier patch whole. The others flag is not consulted: foreign files stay where they are.
  if (Problem p = PatchFilesOf(dir_, earlier, others); !p.empty()) return p;
  if (Problem p = PatchFilesOf(staging_, staged, others); !p.empty()) return p;
  // The payloads in the order the folder lists them, and config.txt, which
  // PatchFilesOf puts first, moved last: until it is there the folder is no
  // patch.
  std::rotate(staged.begin(), staged.begin() + (staged.empty() ? 0 : 1), staged.end());
  for (const fs::path& path : earlier) {
    if (!fs::remove(path, error)) {
      return Problem(ProblemCode::kCannotRemove, Side::kNone, PathToUtf8(path), {}, {}, error.message());
    }
  }
  // The old names are gone by now. A rename that fails returns with committed_ still false, so the
  // destructor clears what is left in staging.
  for (const fs::path& path : staged) {
    const fs::path to = dir_ / path.filename();
    fs::rename(path, to, error);
    if (error) return Problem(ProblemCode::kCannotWrite, Side::kNone, PathToUtf8(to), {}, {}, error.message());
  }
  (void)stagingTemporary_.Remove();
  for (Temporary& file : stagedTemporaries_) file.Keep();
  for (Temporary& folder : madeTemporaries_) folder.Keep();
  committed_ = true;
  return {};
}

}  // namespace qpatch::authoring

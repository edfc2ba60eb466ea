/*
 * Scans folder trees, matches ignore patterns, compares paths and files, and wraps stdio for
 * reading and writing. ScanTree walks a tree, drops what IgnoredBy matches, takes a stamp for each
 * file it keeps, then sorts the lists and refuses names that clash under NameKey. InputFile and
 * OutputFile each own one stdio handle, which ReadWholeFile, WriteWholeFile and CompareFiles use
 * for their data. Open or Create must have succeeded before data is read or written, and written
 * data is known to have left the buffer only once Flush or Close returns true.
 */
#include "authoring/system/file_io.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <system_error>

#include "format/name_case.h"
#include "format/utf16.h"
#include "patch/target_files.h"

namespace qpatch::authoring {
namespace {

// Binary mode keeps Windows from translating line ends, so byte counts and offsets agree with the
// file's own. Opening for writing empties an existing file.
std::FILE* OpenStdio(const fs::path& path, bool write) {
#ifdef _WIN32
  return _wfopen(path.c_str(), write ? L"wb" : L"rb");
#else
  return std::fopen(path.c_str(), write ? "wb" : "rb");
#endif
}

bool SeekStdio(std::FILE* file, uint64_t offset) {
  // A larger offset would turn negative in the signed cast below.
  if (offset > static_cast<uint64_t>(INT64_MAX)) return false;
#ifdef _WIN32
  return _fseeki64(file, static_cast<int64_t>(offset), SEEK_SET) == 0;
#else
  return fseeko(file, static_cast<off_t>(offset), SEEK_SET) == 0;
#endif
}

// Matches by trying each length a star could take and recursing on the rest of the pattern; both
// views must be used up together for a match. Comparison is byte by byte and case-sensitive.
bool MatchHere(std::string_view p, std::string_view s) {
  while (!p.empty()) {
    if (p.starts_with("**")) {
      p.remove_prefix(2);
      if (p.starts_with('/')) {
        // "**/" also matches no folder at all.
        if (MatchHere(p.substr(1), s)) return true;
      }
      for (size_t i = 0; i <= s.size(); ++i) {
        if (MatchHere(p, s.substr(i))) return true;
      }
      return false;
    }
    if (p.front() == '*') {
      p.remove_prefix(1);
      for (size_t i = 0; i <= s.size(); ++i) {
        if (MatchHere(p, s.substr(i))) return true;
        // The suffix starting at the slash has been tried by now, so the star may end just before
        // a slash but not cross it: "*.txt" against "a/b.txt" tries "a/b.txt" and "/b.txt" as the
        // rest, then gives up.
        if (i < s.size() && s[i] == '/') break;
      }
      return false;
    }
    if (s.empty()) return false;
    if (p.front() == '?' ? s.front() == '/' : p.front() != s.front()) return false;
    p.remove_prefix(1);
    s.remove_prefix(1);
  }
  return s.empty();
}

// Every pattern that matches is marked, so that one matching only what an
// earlier one matched is not reported as matching nothing.
bool IgnoredBy(const std::vector<std::string>& ignore, std::string_view name, std::vector<bool>& matched) {
  const size_t slash = name.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? name : name.substr(slash + 1);
  bool ignored = false;
  for (size_t i = 0; i < ignore.size(); ++i) {
    const std::string& pattern = ignore[i];
    if (MatchesGlob(pattern, pattern.find('/') == std::string::npos ? last : name)) {
      matched[i] = true;
      ignored = true;
    }
  }
  return ignored;
}

}  // namespace

fs::path UnderRoot(const fs::path& root, std::string_view windowsPath) {
  fs::path path = root;
  while (!windowsPath.empty()) {
    const size_t cut = std::min(windowsPath.find('\\'), windowsPath.size());
    // "data\a.bin" gives "data", then "a.bin". For the last component find returns npos, which the
    // min turns into the length left, and the clamp below then empties the view.
    path /= PathFromUtf8(windowsPath.substr(0, cut));
    windowsPath.remove_prefix(std::min(cut + 1, windowsPath.size()));
  }
  return path;
}

fs::path ResolvedPath(const fs::path& path) {
  std::error_code error;
  // Made absolute first because weakly_canonical can leave a relative path relative when no part
  // of it exists, and it would then not compare with an absolute one.
  const fs::path absolute = fs::absolute(path, error);
  if (error) return path.lexically_normal();
  const fs::path resolved = fs::weakly_canonical(absolute, error);
  return error ? absolute.lexically_normal() : resolved;
}

bool LiesInside(const fs::path& path, const fs::path& folder) {
  // The same folder gives ".", a path below "/t" such as "/t/out" gives "out", and "/t2" gives
  // "../t2". Testing the whole first component keeps a folder named "..x" inside. An empty result
  // means no relative form exists, as between two Windows drives.
  const fs::path rel = ResolvedPath(path).lexically_relative(ResolvedPath(folder));
  return !rel.empty() && *rel.begin() != "..";
}

fs::path FoundAsWindows(const fs::path& path) {
#ifdef _WIN32
  return path;
#else
  std::string native = PathToUtf8(path);
  FindAsWindows(native);
  return PathFromUtf8(native);
#endif
}

bool ExistsAsInstallerSees(const fs::path& root, std::string_view windowsPath) {
  std::error_code error;
  // symlink_status looks at the link itself, so a link whose target is gone still counts.
  return fs::exists(fs::symlink_status(FoundAsWindows(UnderRoot(root, windowsPath)), error));
}

bool IdentityOfLinkedFile(const fs::path& path, FileIdentity& out) {
  std::error_code error;
  const uintmax_t names = fs::hard_link_count(path, error);
  if (error || names < 2) return false;
  std::u16string wide;
  return AppendUtf16(PathToUtf8(path), wide) && IdentityOfTarget(wide, out);
}

bool StampOf(const fs::path& path, FileStamp& out) {
  std::error_code error;
  const uintmax_t size = fs::file_size(path, error);
  if (error) return false;
  const fs::file_time_type time = fs::last_write_time(path, error);
  if (error) return false;
  // The time is the file clock's raw tick count, good for comparing stamps but not a calendar
  // date. On failure out is left as it was.
  out = {size, static_cast<int64_t>(time.time_since_epoch().count())};
  return true;
}

bool MatchesGlob(std::string_view pattern, std::string_view name) {
  return MatchHere(pattern, name);
}

// Stops at the first problem, so out is complete only when no problem is returned; until then it
// may hold part of the tree, unsorted.
Problem ScanTree(const fs::path& root, const std::vector<std::string>& ignore, TreeScan& out) {
  out = {};
  out.ignoreMatched.assign(ignore.size(), false);
  std::error_code error;
  // The root may be a link to a folder: only what lies below it is carried.
  const fs::file_status rootStatus = fs::status(root, error);
  if (!fs::exists(rootStatus)) return Problem(ProblemCode::kNoSuchTree, Side::kNone, PathToUtf8(root));
  if (!fs::is_directory(rootStatus)) return Problem(ProblemCode::kNotAFolder, Side::kNone, PathToUtf8(root));
  fs::recursive_directory_iterator it(root, fs::directory_options::none, error);
  if (error) return Problem(ProblemCode::kCannotList, Side::kNone, PathToUtf8(root), {}, {}, error.message());
  // What the iterator was on before it failed: a folder it tried to enter,
  // or a file whose folder it went on listing.
  fs::path last = root;
  bool lastIsFolder = true;
  // A failed increment can leave the iterator at its end, so the loop may finish with error set;
  // the test after the loop tells that from a completed walk.
  for (; it != fs::recursive_directory_iterator(); it.increment(error)) {
    if (error) break;
    const fs::path& path = it->path();
    last = path;
    lastIsFolder = false;
    std::string name;
    std::u16string wide;
    // The UTF-16 form is not kept: the conversion only tests the name. It comes before the ignore
    // patterns, so an unconvertible name is refused even where a pattern would match it.
    if (!GenericPathToUtf8(path.lexically_relative(root), name) || !AppendUtf16(name, wide)) {
      return Problem(ProblemCode::kNameNotUtf8, Side::kNone, PathToUtf8(path));
    }
    // Ignoring comes before the type checks, so a link or special file that matches is skipped
    // rather than refused.
    if (IgnoredBy(ignore, name, out.ignoreMatched)) {
      // Needed because the contents need not match by themselves: "build" matches the folder, but
      // "build/a.o" is tested as "a.o" and would be carried.
      if (it->is_directory(error)) it.disable_recursion_pending();
      continue;
    }
    const fs::file_status status = it->symlink_status(error);
    if (error) return Problem(ProblemCode::kCannotRead, Side::kNone, PathToUtf8(path), {}, {}, error.message());
    if (fs::is_symlink(status)) return Problem(ProblemCode::kSymbolicLink, Side::kNone, PathToUtf8(path));
    if (fs::is_directory(status)) {
      // The next increment tries to enter this folder, so a failure there is reported against it
      // rather than its parent.
      lastIsFolder = true;
      out.folders.push_back(name);
    } else if (fs::is_regular_file(status)) {
      TreeFile file{name, {}};
      if (!StampOf(path, file.stamp)) return Problem(ProblemCode::kNoStamp, Side::kNone, PathToUtf8(path));
      out.files.push_back(std::move(file));
    } else {
      return Problem(ProblemCode::kNotARegularFile, Side::kNone, PathToUtf8(path));
    }
  }
  if (error) {
    return Problem(ProblemCode::kCannotList, Side::kNone, PathToUtf8(lastIsFolder ? last : last.parent_path()), {},
                   {}, error.message());
  }
  std::sort(out.files.begin(), out.files.end(),
            [](const TreeFile& a, const TreeFile& b) { return a.name < b.name; });
  std::sort(out.folders.begin(), out.folders.end());
  // Folders first, so that two folders are named rather than every file
  // below them.
  std::map<std::string, const std::string*> byKey;
  // Holds pointers into out.folders and out.files, so neither may be sorted or grown from here on.
  std::vector<const std::string*> names;
  for (const std::string& folder : out.folders) names.push_back(&folder);
  for (const TreeFile& file : out.files) names.push_back(&file.name);
  for (const std::string* name : names) {
    // emplace keeps the entry already there, so clash is the earlier name and name the later one.
    const auto [clash, fresh] = byKey.emplace(NameKey(*name), name);
    if (!fresh) {
      return Problem(ProblemCode::kCaseClash, Side::kNone, PathToUtf8(root / PathFromUtf8(*clash->second)),
                     PathToUtf8(root / PathFromUtf8(*name)));
    }
  }
  return {};
}

InputFile::~InputFile() {
  if (file_ != nullptr) std::fclose(file_);
}

bool InputFile::Open(const fs::path& path) {
  file_ = OpenStdio(path, false);
  return file_ != nullptr;
}

size_t InputFile::ReadAt(uint64_t offset, std::span<uint8_t> buffer) {
  if (!SeekStdio(file_, offset)) return 0;
  return Read(buffer);
}

size_t InputFile::Read(std::span<uint8_t> buffer) {
  return std::fread(buffer.data(), 1, buffer.size(), file_);
}

// A file that was never opened counts as failed too.
bool InputFile::Failed() const { return file_ == nullptr || std::ferror(file_) != 0; }

OutputFile::~OutputFile() {
  if (file_ != nullptr) std::fclose(file_);
}

bool OutputFile::Create(const fs::path& path) {
  errno = 0;
  file_ = OpenStdio(path, true);
  // The 1 MiB buffer has to be set before anything else is done with the stream.
  if (file_ != nullptr) std::setvbuf(file_, nullptr, _IOFBF, 1 << 20);
  if (file_ == nullptr) error_ = errno;
  return file_ != nullptr;
}

bool OutputFile::Write(std::span<const uint8_t> data) {
  errno = 0;
  // Success may mean only that the bytes are in the buffer; a full disk can show up first in a
  // later Write, Flush or Close.
  if (std::fwrite(data.data(), 1, data.size(), file_) == data.size()) return true;
  error_ = errno;
  return false;
}

bool OutputFile::WriteAt(uint64_t offset, std::span<const uint8_t> data) {
  errno = 0;
  // Seeking back to the end lets the next Write append instead of overwriting what follows the
  // patched bytes.
  if (SeekStdio(file_, offset) && Write(data) && std::fseek(file_, 0, SEEK_END) == 0) return true;
  // errno is still 0 when SeekStdio refuses the offset itself; error_ then keeps its earlier
  // value.
  if (errno != 0) error_ = errno;
  return false;
}

bool OutputFile::Flush() {
  errno = 0;
  if (std::fflush(file_) == 0) return true;
  error_ = errno;
  return false;
}

bool OutputFile::Close() {
  std::FILE* file = file_;
  // Cleared before closing, since the handle is gone even when fclose fails and the destructor
  // must not close it again.
  file_ = nullptr;
  errno = 0;
  if (file != nullptr && std::fclose(file) == 0) return true;
  error_ = errno;
  return false;
}

std::string OutputFile::ErrorText() const {
  return error_ != 0 ? ErrnoText(error_) : "the system gave no reason";
}

bool ReadWholeFile(const fs::path& path, std::string& out) {
  InputFile file;
  if (!file.Open(path)) return false;
  // Cleared only once the file is open: a failed open leaves out alone, while a failed read leaves
  // the part read so far.
  out.clear();
  uint8_t buffer[65536];
  size_t n;
  while ((n = file.Read(buffer)) > 0) out.append(reinterpret_cast<const char*>(buffer), n);
  return !file.Failed();
}

bool WriteWholeFile(const fs::path& path, std::string_view data) {
  OutputFile file;
  if (!file.Create(path)) return false;
  const bool written =
      file.Write({reinterpret_cast<const uint8_t*>(data.data()), data.size()});
  // Close stands first so that it runs even after a failed write.
  return file.Close() && written;
}

FileComparison CompareFiles(const fs::path& a, const fs::path& b) {
  FileComparison result;
  InputFile files[2];
  const fs::path* paths[2] = {&a, &b};
  for (int i = 0; i < 2; ++i) {
    if (!files[i].Open(*paths[i]))
      return {.firstDifference = -1, .unreadable = i + 1, .opened = false, .reason = ErrnoText(errno)};
  }
  std::vector<uint8_t> buffers[2] = {std::vector<uint8_t>(1 << 20), std::vector<uint8_t>(1 << 20)};
  int64_t at = 0;
  for (;;) {
    size_t n[2];
    for (int i = 0; i < 2; ++i) {
      // Cleared before each read, or an old errno would make a normal short read at the end look
      // like a failure.
      errno = 0;
      n[i] = files[i].Read(buffers[i]);
      // A short read is the end of the file unless the system said why.
      if (n[i] < buffers[i].size() && errno != 0) {
        return {.firstDifference = -1, .unreadable = i + 1, .opened = true, .reason = ErrnoText(errno)};
      }
    }
    const size_t common = std::min(n[0], n[1]);
    const auto begin = buffers[0].begin(), end = begin + static_cast<ptrdiff_t>(common);
    const auto mismatch = std::mismatch(begin, end, buffers[1].begin());
    if (mismatch.first != end) return {.firstDifference = at + (mismatch.first - begin), .unreadable = 0, .opened = true, .reason = {}};
    // One file is a prefix of the other, and the difference is where the shorter ends. With sizes
    // 1048586 and 1048580, the second round reads 10 and 4 bytes at 1048576 and gives 1048580.
    if (n[0] != n[1]) return {.firstDifference = at + static_cast<int64_t>(common), .unreadable = 0, .opened = true, .reason = {}};
    // Both ended together with no difference, so the default result, -1, stands.
    if (n[0] == 0) return result;
    at += static_cast<int64_t>(n[0]);
  }
}

}  // namespace qpatch::authoring

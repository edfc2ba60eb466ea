/*
 * Runs file operations against a small game tree in a temporary directory and records what they
 * did. The functions in kGuardOps check the path or handle, forward to kNativeFileOps and append
 * the outcome to the log of the Guard passed as context. Sandbox owns the directories: the
 * constructor makes the outer one with its sentinel, and Reset must run before there is a tree to
 * work on. Afterwards CheckOutside looks for effects beside the tree, and Contents describes the
 * tree itself in a form that can be compared.
 */
#include "fuzz/game_sandbox.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <string_view>
#include <system_error>
#include <vector>

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif

#include "format/utf16.h"
#include "fuzz/fuzz_alloc.h"

namespace qpatch::fuzz {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kSentinel = "outside the game root";

// The cast is unchecked, so the context passed along with kGuardOps has to be a Guard.
Guard& AsGuard(void* context) { return *static_cast<Guard*>(context); }

bool IsSeparator(char16_t c) { return c == u'/' || c == u'\\'; }

// The prefix test is textual and relies on a root that ends in a separator, as gameRoot_ does;
// otherwise a sibling such as inner2 would pass for inner. A path shorter than the root fails here
// too, before the second substr could throw.
void CheckPath(const Guard& guard, const char16_t* path) {
  const std::u16string_view p(path);
  Check(p.substr(0, guard.root.size()) == guard.root, "a path outside the game root");
  std::u16string_view rest = p.substr(guard.root.size());
  while (!rest.empty()) {
    const size_t end = std::find_if(rest.begin(), rest.end(), IsSeparator) - rest.begin();
    Check(rest.substr(0, end) != u"..", "a path that climbs out of the game root");
    // Drops the component and its separator; the last one has no separator, hence the min. For
    // Data/x, end is 4 and 5 characters go, then end is 1 and only 1 goes.
    rest.remove_prefix(std::min(end + 1, rest.size()));
  }
}

// A path must have passed CheckPath first, since substr throws when it is shorter than the root.
// Cutting the root off keeps the sandbox's random directory name out of the log, leaving entries
// such as "create a.pak ok".
void Log(Guard& guard, std::string what, const char16_t* path, bool ok) {
  if (path != nullptr) {
    what += ' ';
    (void)AppendUtf8(std::u16string_view(path).substr(guard.root.size()), what, true);
  }
  what += ok ? " ok" : " failed";
  guard.log.push_back(std::move(what));
}

// An invalid handle passes through unrecorded. A value may come back after GuardClose has erased
// it, but not while it is still open.
FileHandle Opened(Guard& guard, FileHandle file) {
  if (file != kInvalidFile) Check(guard.open.insert(file).second, "a handle handed out twice");
  return file;
}

FileHandle GuardCreateAlways(const char16_t* path, void* context) {
  Guard& guard = AsGuard(context);
  CheckPath(guard, path);
  const FileHandle file = Opened(guard, kNativeFileOps.CreateAlways(path, nullptr));
  Log(guard, "create", path, file != kInvalidFile);
  return file;
}

FileHandle GuardOpenExisting(const char16_t* path, void* context) {
  Guard& guard = AsGuard(context);
  CheckPath(guard, path);
  const FileHandle file = Opened(guard, kNativeFileOps.OpenExisting(path, nullptr));
  Log(guard, "open", path, file != kInvalidFile);
  return file;
}

bool GuardMakeDirectory(const char16_t* path, void* context) {
  Guard& guard = AsGuard(context);
  CheckPath(guard, path);
  const bool made = kNativeFileOps.MakeDirectory(path, nullptr);
  Log(guard, "mkdir", path, made);
  return made;
}

bool GuardSeekTo(FileHandle file, uint64_t offset, void* context) {
  Guard& guard = AsGuard(context);
  Check(guard.open.count(file) == 1, "a seek on a handle that is not open");
  const bool moved = kNativeFileOps.SeekTo(file, offset, nullptr);
  Log(guard, "seek " + std::to_string(offset), nullptr, moved);
  return moved;
}

bool GuardWrite(FileHandle file, const void* buffer, uint32_t count, uint32_t* written, void* context) {
  Guard& guard = AsGuard(context);
  Check(guard.open.count(file) == 1, "a write on a handle that is not open");
  const bool wrote = kNativeFileOps.Write(file, buffer, count, written, nullptr);
  // Logs the count asked for, not the one stored in written.
  Log(guard, "write " + std::to_string(count), nullptr, wrote);
  return wrote;
}

void GuardClose(FileHandle file, void* context) {
  Guard& guard = AsGuard(context);
  Check(guard.open.erase(file) == 1, "a close of a handle that is not open");
  kNativeFileOps.Close(file, nullptr);
  guard.log.push_back("close");
}

void WriteFile(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A file that cannot be opened reads as empty, so a deleted sentinel fails the comparison in
// CheckOutside.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A game file, read at offsets; where the system tells holes apart (a
// sparse file's unwritten ranges, which read as zeros), where the next
// written bytes start.
class GameFile {
 public:
  // A failed open shows up later: NextData then returns the offset itself, and ReadAt returns
  // false, which Fingerprint checks.
  explicit GameFile(const fs::path& path) {
#ifdef _WIN32
    in_.open(path, std::ios::binary);
#else
    fd_ = open(path.c_str(), O_RDONLY);
#endif
  }
  ~GameFile() {
#ifndef _WIN32
    if (fd_ >= 0) close(fd_);
#endif
  }
  GameFile(const GameFile&) = delete;
  GameFile& operator=(const GameFile&) = delete;

  bool ReadAt(uint64_t offset, char* buffer, size_t count) {
#ifdef _WIN32
    in_.seekg(static_cast<std::streamoff>(offset));
    return static_cast<bool>(in_.read(buffer, static_cast<std::streamsize>(count)));
#else
    for (size_t done = 0; done < count;) {
      // pread may deliver less than asked, so the loop goes on from done; 0 means the file ended
      // before count bytes. It ignores the descriptor's position, which NextData moves.
      const ssize_t n = pread(fd_, buffer + done, count - done, static_cast<off_t>(offset + done));
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
#endif
  }
  // The first written byte at or after offset (end when none is); offset
  // itself where holes cannot be told.
  uint64_t NextData(uint64_t offset, uint64_t end) const {
#if defined(SEEK_DATA) && !defined(_WIN32)
    const off_t data = lseek(fd_, static_cast<off_t>(offset), SEEK_DATA);
    // ENXIO means no data follows offset, so the rest is a hole. Other errors answer offset, which
    // makes the caller read the bytes.
    if (data < 0) return errno == ENXIO ? end : offset;
    return std::min(static_cast<uint64_t>(data), end);
#else
    (void)end;
    return offset;
#endif
  }

 private:
#ifdef _WIN32
  std::ifstream in_;
#else
  int fd_ = -1;
#endif
};

// A file's size and a digest of its bytes, a piece at a time: an in-place
// record far past a file's end leaves a sparse file of up to 4 GiB, which
// must be neither held in memory nor read through its holes to be
// compared. A piece inside a hole is all zeros and digests as one; so the
// digest is that of the bytes, however the file system stores them.
std::string Fingerprint(const fs::path& path) {
  constexpr size_t kPiece = size_t{1} << 20;
  static const std::vector<char> zeros(kPiece);
  static const size_t zeroPiece = std::hash<std::string_view>{}({zeros.data(), kPiece});
  std::error_code error;
  const uint64_t size = fs::file_size(path, error);
  Check(!error, "a file of the game has no size");
  GameFile file(path);
  std::vector<char> piece(kPiece);
  size_t digest = 0;
  for (uint64_t at = 0; at < size; at += kPiece) {
    const auto n = static_cast<size_t>(std::min<uint64_t>(kPiece, size - at));
    size_t hash;
    // The piece is skipped only when it lies wholly in a hole. If just the last 10 bytes of a file
    // of 1 GiB + 10 are written, the 1024 full pieces can take zeroPiece and only the last is
    // read.
    if (file.NextData(at, size) >= at + n) {
      hash = n == kPiece ? zeroPiece : std::hash<std::string_view>{}({zeros.data(), n});
    } else {
      Check(file.ReadAt(at, piece.data(), n), "a file of the game cannot be read");
      hash = std::hash<std::string_view>{}({piece.data(), n});
    }
    // The multiplication binds before the xor, so the order of the pieces counts as well as their
    // hashes.
    digest = digest * 1099511628211u ^ hash;
  }
  return std::to_string(size) + " bytes, digest " + std::to_string(digest);
}

}  // namespace

const FileOps kGuardOps = {
    .CreateAlways = GuardCreateAlways,
    .OpenExisting = GuardOpenExisting,
    .MakeDirectory = GuardMakeDirectory,
    .SeekTo = GuardSeekTo,
    .Write = GuardWrite,
    .Close = GuardClose,
};

Sandbox::Sandbox() {
  std::random_device entropy;
  // create_directory returns false when the name is taken, and another is drawn, so two processes
  // never share a sandbox.
  do {
    top_ = fs::temp_directory_path() / ("qpatch-fuzz-" + std::to_string(entropy()));
  } while (!fs::create_directory(top_));
  inner_ = top_ / "inner";
  WriteFile(top_ / "sentinel.txt", kSentinel);
  gameRoot_ = inner_.u16string() + static_cast<char16_t>(fs::path::preferred_separator);
}

Sandbox::~Sandbox() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  fs::remove_all(top_, ignored);
}

// Only inner_ is rebuilt. The sentinel is not rewritten, so a change made to it by an earlier
// input stays visible to CheckOutside.
void Sandbox::Reset() {
  std::error_code ignored;
  fs::remove_all(inner_, ignored);
  fs::create_directories(inner_ / "Data");
  WriteFile(inner_ / "a.pak", std::string(4096, 'a'));
  WriteFile(inner_ / "Data" / "pack0.pak", std::string(10000, 'p'));
}

void Sandbox::CheckOutside() const {
  for (const fs::directory_entry& entry : fs::directory_iterator(top_)) {
    const fs::path name = entry.path().filename();
    Check(name == "inner" || name == "sentinel.txt", "something was made beside the game root");
  }
  Check(ReadFile(top_ / "sentinel.txt") == kSentinel, "the file beside the game root changed");
}

// The map is sorted by name, so the order in which the system lists entries has no effect. After
// Reset the keys are "Data/", "Data/pack0.pak" and "a.pak".
std::map<std::string, std::string> Sandbox::Contents() const {
  std::map<std::string, std::string> contents;
  std::error_code error;
  for (fs::recursive_directory_iterator it(inner_, error), end; !error && it != end; it.increment(error)) {
    const std::string name = fs::relative(it->path(), inner_, error).generic_string();
    if (it->is_directory(error)) {
      // Creates the key with an empty value: empty directories count, and the slash tells a
      // directory from a file of the same name.
      contents[name + "/"];
    } else {
      contents[name] = Fingerprint(it->path());
    }
  }
  Check(!error, "the game root cannot be listed");
  return contents;
}

}  // namespace qpatch::fuzz

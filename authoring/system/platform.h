// What the publisher's side needs from the operating system: payload files
// mapped into memory or read at offsets, the installer file that pack
// writes, file identities, Ctrl-C, the program's folder and the console;
// platform_posix.cpp and platform_win32.cpp hold the two implementations.
// Each object belongs to the thread that opened it (a mapping's bytes may be
// read from any thread while it lives, and SourceFile::ReadAt may be called
// from any). Ctrl-C may arrive on any thread: CatchInterrupt's handler only
// sets a flag, ExitOnInterrupt's does only async-signal-safe calls.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "authoring/system/limits.h"

namespace qpatch::authoring {

// The separator appended to a game root that does not end in one.
extern const char16_t kPathSeparator;

// Which file a name reaches: the volume and the file's number on it. Two
// names (another case, a hard link, a linked folder) reach the same file
// exactly when their identities are equal.
struct FileIdentity {
  uint64_t volume = 0;
  uint64_t file = 0;
  bool operator==(const FileIdentity&) const = default;
};

// The identity of the file that kNativeFileOps would open at path (a game
// root joined to a record name); false when nothing can be opened there.
[[nodiscard]] bool IdentityOfTarget(const std::u16string& path, FileIdentity& out);

// A payload file mapped read-only while the object lives (an empty file
// needs no mapping and has data() null).
class PayloadFile {
 public:
  PayloadFile() = default;
  ~PayloadFile();
  PayloadFile(const PayloadFile&) = delete;
  PayloadFile& operator=(const PayloadFile&) = delete;

  // Maps the file at path (UTF-8). An empty string on success, otherwise
  // what went wrong, for a message; a file above kMaxPayloadSize is refused
  // before it is mapped.
  std::string Open(const std::string& path);

  const uint8_t* data() const { return data_; }
  uint32_t size() const { return size_; }
  // The mapped file's identity, once Open has succeeded.
  const FileIdentity& identity() const { return identity_; }

 private:
  const uint8_t* data_ = nullptr;
  uint32_t size_ = 0;
  FileIdentity identity_;
};

// A file read at offsets through the system's own calls (pread; ReadFile
// at an offset), with no buffer of its own, so that a pass over a payload
// in pieces holds one piece at a time. ReadAt keeps no position, so
// threads may read one object at once; Open and the destructor belong to
// its owner. Every failure is a message naming the file.
class SourceFile {
 public:
  SourceFile() = default;
  ~SourceFile();
  SourceFile(const SourceFile&) = delete;
  SourceFile& operator=(const SourceFile&) = delete;

  [[nodiscard]] std::string Open(const std::filesystem::path& path);
  // Exactly buffer.size() bytes from offset; a file that ends sooner is an
  // error (it changed since its size was taken).
  [[nodiscard]] std::string ReadAt(uint64_t offset, std::span<uint8_t> buffer) const;

 private:
  friend class PackOutput;
  std::string path_;  // UTF-8, for messages
  intptr_t file_ = -1;
};

// The file qpatch pack writes, through the system's own calls, so that a
// payload is appended by the kernel (copy_file_range) where it can be and
// need not pass through this process. Closed when the object goes. Every
// failure is a message naming the file.
class PackOutput {
 public:
  PackOutput() = default;
  ~PackOutput();
  PackOutput(const PackOutput&) = delete;
  PackOutput& operator=(const PackOutput&) = delete;

  // Creates path, or truncates it.
  [[nodiscard]] std::string Create(const std::filesystem::path& path);
  // Appends bytes.
  [[nodiscard]] std::string Write(const void* data, size_t size);
  // Leaves size bytes for WriteAt to fill in: appending goes on after them.
  [[nodiscard]] std::string Skip(uint64_t size);
  // Writes bytes at offset, into a range that Skip left; once nothing more
  // is to be appended (the position appends go to is not kept).
  [[nodiscard]] std::string WriteAt(uint64_t offset, const void* data, size_t size);
  // Appends size bytes of source from its start: the kernel copies them
  // where the file systems allow, else they are read and written in pieces.
  [[nodiscard]] std::string AppendFile(const SourceFile& source, uint64_t size);
  // Closes the file; whether every byte reached it.
  [[nodiscard]] std::string Close();

 private:
  // Appends source's bytes from..size, read and written a piece at a time:
  // where the kernel does not copy them.
  [[nodiscard]] std::string AppendRead(const SourceFile& source, uint64_t from, uint64_t size);

  std::string path_;  // UTF-8, for messages
  intptr_t file_ = -1;
};

inline std::string PackOutput::AppendRead(const SourceFile& source, uint64_t from, uint64_t size) {
  constexpr uint64_t kPieceBytes = uint64_t{1} << 20;
  std::vector<uint8_t> buffer(static_cast<size_t>(std::min(size - from, kPieceBytes)));
  for (uint64_t done = from; done < size;) {
    const auto n = static_cast<size_t>(std::min<uint64_t>(size - done, buffer.size()));
    if (std::string error = source.ReadAt(done, {buffer.data(), n}); !error.empty()) return error;
    if (std::string error = Write(buffer.data(), n); !error.empty()) return error;
    done += n;
  }
  return {};
}

// From now on Ctrl-C (SIGINT or SIGTERM, or the console's Ctrl-C and
// Ctrl-Break) sets *flag instead of ending the process; a second signal of
// the same kind ends it. For a command whose work polls the flag: it stops,
// and its temporaries go as their Temporary objects do.
void CatchInterrupt(std::atomic<bool>* flag);

// From now on Ctrl-C (as above) removes every registered temporary
// (authoring/system/temporary_paths.h: files unlinked, folders removed once empty, the
// latest first), writes message to stderr and ends the process with
// exitCode, all in the handler; unless an InterruptsHeld lives, when it is
// dropped. For a command whose work polls no flag: each of its temporary
// folders must have every file in it registered. The handler does only
// async-signal-safe things (unlink, rmdir, write, _exit) over memory set
// up beforehand.
void ExitOnInterrupt(int exitCode, std::string_view message);

// For lock files (authoring/system/output_lock.h): creates the file at path only
// when nothing is there (O_CREAT | O_EXCL; CREATE_NEW) and writes content
// into it. kFailed sets reason to the system's words.
enum class ExclusiveCreate { kCreated, kExists, kFailed };
[[nodiscard]] ExclusiveCreate CreateFileExclusively(const std::filesystem::path& path,
                                                    std::string_view content, std::string& reason);

uint64_t CurrentProcessId();
// Whether a process of that id runs now; one this process may not look at
// runs too.
bool ProcessRuns(uint64_t id);

bool StderrIsTerminal();

// The system's words for errno value error, as strerror gives them, but
// safe on any thread (strerror may share one buffer between threads).
std::string ErrnoText(int error);

// The folder of the running program (empty when it cannot be told).
std::filesystem::path ProgramFolder();

// While it lives, the console shows UTF-8 output as such (Windows consoles
// otherwise use the OEM code page); nothing on POSIX.
class Utf8Console {
 public:
  Utf8Console();
  ~Utf8Console();
  Utf8Console(const Utf8Console&) = delete;
  Utf8Console& operator=(const Utf8Console&) = delete;

 private:
  unsigned int previous_ = 0;
};

}  // namespace qpatch::authoring

/*
 * Maps payload files, reads and writes through plain descriptors, creates lock files and turns
 * SIGINT and SIGTERM into either a stored flag or a cleanup and exit. The read and write loops
 * carry on after short transfers and after EINTR, and build their error text from errno right
 * after the failing call. AppendFile joins the two file classes: it lets the kernel copy what it
 * can and hands the remainder to AppendRead, which goes through ReadAt and Write. The signal part
 * shares a few globals, which have to be filled in before the handler is installed.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <vector>

#include "authoring/system/platform.h"
#include "authoring/system/temporary_paths.h"
#include "patch/target_files.h"

namespace qpatch::authoring {
namespace {

// Chooses the handler's path: with a flag here it only stores true and returns; with null it
// removes the temporaries and exits.
std::atomic<bool>* gInterruptFlag = nullptr;
// Without a flag: the exit code and the line the handler ends with.
int gInterruptExitCode = 0;
char gInterruptMessage[256];
// The length is kept apart because the message is copied without a terminating NUL and may fill
// the whole array.
size_t gInterruptMessageBytes = 0;

// A store that took a lock could deadlock if the signal interrupted the thread holding it.
static_assert(std::atomic<bool>::is_always_lock_free, "the flag is set from a signal handler");

// unlink and rmdir are async-signal-safe; a folder is removed once what it
// holds, registered after it, is gone, and left otherwise.
void RemoveNow(const char* name, TemporaryKind kind) {
  if (kind == TemporaryKind::kFile) {
    (void)unlink(name);
  } else {
    (void)rmdir(name);
  }
}

void OnInterrupt(int) {
  if (gInterruptFlag != nullptr) {
    gInterruptFlag->store(true);
    return;
  }
  if (InterruptsAreHeld()) return;
  // The temporaries go before the message is written, so a stderr that blocks cannot keep them on
  // disk.
  ForEachTemporary(RemoveNow);
  (void)!write(STDERR_FILENO, gInterruptMessage, gInterruptMessageBytes);
  // Unlike exit, _exit runs no atexit handlers or destructors, which are not allowed in a signal
  // handler.
  _exit(gInterruptExitCode);
}

void CatchSignals() {
  struct sigaction action;
  std::memset(&action, 0, sizeof(action));
  action.sa_handler = OnInterrupt;
  sigemptyset(&action.sa_mask);
  // The first Ctrl-C asks to stop after the current write; should that write
  // hang, a second one ends the process.
  action.sa_flags = SA_RESETHAND | SA_RESTART;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

FileIdentity IdentityOf(const struct stat& info) {
  return {static_cast<uint64_t>(info.st_dev), static_cast<uint64_t>(info.st_ino)};
}

// Reads errno, so call it before anything else that may change it, such as the close at the end of
// PayloadFile::Open.
std::string Failure(const char* what) { return std::string(what) + ": " + ErrnoText(errno); }

// GNU's strerror_r returns its text, which may not be in buffer; POSIX's
// fills buffer and returns 0.
[[maybe_unused]] const char* ErrorTextOf(const char* text, const char*) { return text; }
// Overload resolution on strerror_r's return type picks the right one of the two at compile time,
// without a feature macro.
[[maybe_unused]] const char* ErrorTextOf(int, const char* buffer) { return buffer; }

}  // namespace

const char16_t kPathSeparator = u'/';

bool IdentityOfTarget(const std::u16string& path, FileIdentity& out) {
  std::string native;
  struct stat info;
  if (!NativeTargetPath(path.c_str(), native) || stat(native.c_str(), &info) != 0) return false;
  out = IdentityOf(info);
  return true;
}

PayloadFile::~PayloadFile() {
  if (data_ != nullptr) munmap(const_cast<uint8_t*>(data_), size_);
}

std::string PayloadFile::Open(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Failure("cannot open");
  struct stat info;
  std::string error;
  if (fstat(fd, &info) != 0) {
    error = Failure("cannot read its size");
  } else if (!S_ISREG(info.st_mode)) {
    // A folder or a device can be opened for reading too, and its st_size would not tell how many
    // bytes can be mapped.
    error = "not a regular file";
  } else if (static_cast<uint64_t>(info.st_size) > kMaxPayloadSize) {
    error = "larger than 4 GiB - 1 bytes, the most a payload can hold";
  } else if (info.st_size > 0) {
    const auto size = static_cast<size_t>(info.st_size);
    void* mapped = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (mapped == MAP_FAILED) {
      error = Failure("cannot map");
    } else {
      data_ = static_cast<const uint8_t*>(mapped);
      size_ = static_cast<uint32_t>(size);
    }
  }
  // The mapping stays valid without the descriptor, so it is closed on success and failure alike.
  close(fd);
  if (error.empty()) identity_ = IdentityOf(info);
  return error;
}

SourceFile::~SourceFile() {
  if (file_ >= 0) close(static_cast<int>(file_));
}

std::string SourceFile::Open(const std::filesystem::path& path) {
  path_ = path.string();
  file_ = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  return file_ < 0 ? path_ + ": " + Failure("cannot open") : std::string();
}

std::string SourceFile::ReadAt(uint64_t offset, std::span<uint8_t> buffer) const {
  uint8_t* p = buffer.data();
  size_t left = buffer.size();
  while (left > 0) {
    const ssize_t n = pread(static_cast<int>(file_), p, left, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Failure(("cannot read " + path_).c_str());
    // pread returns 0 at the end of the file; without this exit the loop would never finish, as
    // left would stop shrinking.
    if (n == 0) return "cannot read " + path_ + ": it ended early (changed while being read?)";
    p += n;
    left -= static_cast<size_t>(n);
    offset += static_cast<uint64_t>(n);
  }
  return {};
}

PackOutput::~PackOutput() {
  if (file_ >= 0) close(static_cast<int>(file_));
}

std::string PackOutput::Create(const std::filesystem::path& path) {
  path_ = path.string();
  file_ = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  return file_ < 0 ? Failure(("cannot create " + path_).c_str()) : std::string();
}

std::string PackOutput::Write(const void* data, size_t size) {
  const auto* p = static_cast<const uint8_t*>(data);
  while (size > 0) {
    const ssize_t n = write(static_cast<int>(file_), p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Failure(("cannot write " + path_).c_str());
    p += n;
    size -= static_cast<size_t>(n);
  }
  return {};
}

std::string PackOutput::Skip(uint64_t size) {
  // Only moves the position; the file grows when something is written behind the gap, which reads
  // as zeros until WriteAt fills it.
  if (lseek(static_cast<int>(file_), static_cast<off_t>(size), SEEK_CUR) < 0) {
    return Failure(("cannot write " + path_).c_str());
  }
  return {};
}

std::string PackOutput::WriteAt(uint64_t offset, const void* data, size_t size) {
  const auto* p = static_cast<const uint8_t*>(data);
  while (size > 0) {
    const ssize_t n = pwrite(static_cast<int>(file_), p, size, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Failure(("cannot write " + path_).c_str());
    p += n;
    size -= static_cast<size_t>(n);
    offset += static_cast<uint64_t>(n);
  }
  return {};
}

std::string PackOutput::AppendFile(const SourceFile& source, uint64_t size) {
  // From an offset of its own: the source's position is shared with
  // whoever else reads it.
  loff_t from = 0;
  uint64_t done = 0;
  while (done < size) {
    // The null output offset makes the kernel write at the descriptor's own position and move it
    // on, so a later Write continues right behind the copied bytes.
    const ssize_t n = copy_file_range(static_cast<int>(source.file_), &from, static_cast<int>(file_), nullptr,
                                      static_cast<size_t>(size - done), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // e.g. EXDEV or EOPNOTSUPP: the rest through a buffer
    done += static_cast<uint64_t>(n);
  }
  // If the kernel stopped after 1 MiB of 3, this appends the range from 1 to 3 MiB; with
  // everything copied the range is empty. A source that ended early is reported here, by ReadAt.
  return AppendRead(source, done, size);
}

std::string PackOutput::Close() {
  const int fd = static_cast<int>(file_);
  // Cleared before the close, whatever its result, so that the destructor does not close the same
  // number again.
  file_ = -1;
  return close(fd) == 0 ? std::string() : Failure(("cannot write " + path_).c_str());
}

void CatchInterrupt(std::atomic<bool>* flag) {
  gInterruptFlag = flag;
  CatchSignals();
}

void ExitOnInterrupt(int exitCode, std::string_view message) {
  // Code and message are stored before the flag is cleared, since a handler already installed by
  // CatchInterrupt takes the exiting path once the flag is null. A message above 256 bytes is cut.
  gInterruptExitCode = exitCode;
  gInterruptMessageBytes = std::min(message.size(), sizeof(gInterruptMessage));
  std::memcpy(gInterruptMessage, message.data(), gInterruptMessageBytes);
  gInterruptFlag = nullptr;
  CatchSignals();
}

ExclusiveCreate CreateFileExclusively(const std::filesystem::path& path, std::string_view content,
                                      std::string& reason) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) {
    if (errno == EEXIST) return ExclusiveCreate::kExists;
    reason = ErrnoText(errno);
    return ExclusiveCreate::kFailed;
  }
  bool whole = true;
  for (size_t done = 0; done < content.size();) {
    const ssize_t n = write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      whole = false;
      break;
    }
    done += static_cast<size_t>(n);
  }
  // Taken before close and unlink, which may overwrite errno.
  if (!whole) reason = ErrnoText(errno);
  // Some file systems report a failed write only at close, so that counts as a failure too, but it
  // does not replace an earlier reason.
  if (close(fd) != 0 && whole) {
    whole = false;
    reason = ErrnoText(errno);
  }
  if (whole) return ExclusiveCreate::kCreated;
  (void)unlink(path.c_str());
  return ExclusiveCreate::kFailed;
}

uint64_t CurrentProcessId() { return static_cast<uint64_t>(getpid()); }

bool ProcessRuns(uint64_t id) {
  // kill gives 0 and negative ids another meaning, namely process groups, so 0 and values that
  // would not fit pid_t are turned away first.
  if (id == 0 || id > static_cast<uint64_t>(std::numeric_limits<pid_t>::max())) return false;
  // Signal 0 delivers nothing and only checks the target; EPERM means that the process exists but
  // belongs to someone else.
  return kill(static_cast<pid_t>(id), 0) == 0 || errno == EPERM;
}

std::string ErrnoText(int error) {
  char buffer[256] = "";
  return ErrorTextOf(strerror_r(error, buffer, sizeof buffer), buffer);
}

bool StderrIsTerminal() { return isatty(STDERR_FILENO) == 1; }

std::filesystem::path ProgramFolder() {
  std::error_code ec;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : self.parent_path();
}

Utf8Console::Utf8Console() = default;
Utf8Console::~Utf8Console() = default;

}  // namespace qpatch::authoring

/*
 * The POSIX side of the platform layer: file identities, read-only payload mappings, the Ctrl-C
 * flag, a terminal test and the program's folder. Targets and payloads get their identity from the
 * same helper, so the two can be compared.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "patch/target_files.h"
#include "tools/platform.h"

namespace qpatch::tools {
namespace {

// Owned by the caller of CatchInterrupt; it must outlive the handler, which writes through it.
std::atomic<bool>* gInterruptFlag = nullptr;

static_assert(std::atomic<bool>::is_always_lock_free, "the flag is set from a signal handler");

void OnInterrupt(int) { gInterruptFlag->store(true); }

// Device and inode together name a file, so two paths or hard links to one file give equal
// identities.
FileIdentity IdentityOf(const struct stat& info) {
  return {static_cast<uint64_t>(info.st_dev), static_cast<uint64_t>(info.st_ino)};
}

// Reads errno, so call it straight after the failed call, before another such as close can change
// it.
std::string Failure(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

}  // namespace

const char16_t kPathSeparator = u'/';

bool IdentityOfTarget(const std::u16string& path, FileIdentity& out) {
  std::string native;
  struct stat info;
  // stat follows symbolic links, so a link yields the identity of the file it points to. On
  // failure out stays unchanged.
  if (!NativeTargetPath(path.c_str(), native) || stat(native.c_str(), &info) != 0) return false;
  out = IdentityOf(info);
  return true;
}

PayloadFile::~PayloadFile() {
  // An empty payload is never mapped, so data_ may be null after a successful Open.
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
  // The mapping stays valid after its descriptor is closed.
  close(fd);
  if (error.empty()) identity_ = IdentityOf(info);
  return error;
}

void CatchInterrupt(std::atomic<bool>* flag) {
  // Set before the handler is installed, so that a signal can't find it null.
  gInterruptFlag = flag;
  struct sigaction action;
  std::memset(&action, 0, sizeof(action));
  action.sa_handler = OnInterrupt;
  sigemptyset(&action.sa_mask);
  // The first Ctrl-C asks to stop after the current write; should that write
  // hang, a second one ends the process.
  action.sa_flags = SA_RESETHAND | SA_RESTART;
  sigaction(SIGINT, &action, nullptr);
}

bool StderrIsTerminal() { return isatty(STDERR_FILENO) == 1; }

std::filesystem::path ProgramFolder() {
  std::error_code ec;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : self.parent_path();
}

Utf8Console::Utf8Console() = default;
Utf8Console::~Utf8Console() = default;

}  // namespace qpatch::tools

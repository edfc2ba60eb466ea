/*
 * Runs a child through posix_spawn and polls it with short waits, looking at the stop flag between
 * them. Start leaves the child's pid and the reading ends of its pipes in the object; Wait then
 * alternates reads with non-blocking waitpid calls until the child is reaped, and collects what is
 * left. ReadyLine belongs between Start and Wait's return, since Wait closes the ready pipe once
 * the child has ended. running_ holds from a successful Start until the child is reaped; End
 * signals nothing unless it is set on entry, because a reaped pid may be given to another process.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include "authoring/system/child_process.h"
#include "authoring/system/platform.h"

extern char** environ;

namespace qpatch::authoring {
namespace {

// Tries each PATH entry in order and returns the first candidate that may be executed, or an empty
// string. With PATH "/a:/b", at goes 0, 3, 6, and 6 is past the length 5, which ends the loop. A
// name with a slash comes back unchecked.
std::string Found(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  std::string all = path != nullptr ? path : "/usr/bin:/bin";
  for (size_t at = 0; at <= all.size();) {
    size_t end = all.find(':', at);
    if (end == std::string::npos) end = all.size();
    const std::string candidate = all.substr(at, end - at) + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    at = end + 1;
  }
  return {};
}

}  // namespace

bool ProgramExists(const std::string& name) {
  const std::string found = Found(name);
  // A name with a slash has not been checked by Found, so this access call decides for it.
  return !found.empty() && access(found.c_str(), X_OK) == 0;
}

ChildProcess::~ChildProcess() { End(); }

std::string ChildProcess::Start(const ChildRequest& request) {
  const std::string program = Found(request.argv.at(0));
  if (program.empty()) return request.argv[0] + ": not found on PATH";
  int out[2], ready[2] = {-1, -1};
  // Close-on-exec keeps the pipes' own descriptors out of the child; the copies that the dup2
  // actions make lack the flag and stay open there.
  if (pipe2(out, O_CLOEXEC) != 0) return request.argv[0] + ": " + ErrnoText(errno);
  if (request.readyPipe && pipe2(ready, O_CLOEXEC) != 0) {
    close(out[0]);
    close(out[1]);
    return request.argv[0] + ": " + ErrnoText(errno);
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  if (request.captureStderr) {
    posix_spawn_file_actions_adddup2(&actions, out[1], 2);
  } else {
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  if (request.readyPipe) posix_spawn_file_actions_adddup2(&actions, ready[1], 3);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // A group of its own: Ctrl-C on the terminal reaches only qpatch, which
  // ends the group itself, and End reaches whatever the child started.
  posix_spawnattr_setflags(&attributes,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  // Group 0 means the child's own pid becomes the group id, which is why End can signal the group
  // as the negated pid.
  posix_spawnattr_setpgroup(&attributes, 0);
  // Blocked and ignored signals stay so across exec; without these two sets the child could
  // inherit either state and not react to End's SIGTERM.
  sigset_t none, defaults;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attributes, &defaults);

  std::vector<std::string> envText;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    bool replaced = false;
    // The "=" keeps an override of PATH from also dropping PATHEXT.
    for (const auto& [name, value] : request.env) replaced = replaced || entry.starts_with(name + "=");
    if (!replaced) envText.push_back(entry);
  }
  for (const auto& [name, value] : request.env) envText.push_back(name + "=" + value);
  std::vector<char*> envp, argv;
  // Pointers are taken only when envText is complete, since a later push_back could move the
  // strings.
  for (std::string& e : envText) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = request.argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int error = posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  // While this process held a writing end, a read could never return 0 to mark the end of the
  // output.
  close(out[1]);
  if (ready[1] >= 0) close(ready[1]);
  if (error != 0) {
    close(out[0]);
    if (ready[0] >= 0) close(ready[0]);
    return request.argv[0] + ": " + ErrnoText(error);
  }
  process_ = pid;
  out_ = out[0];
  ready_ = ready[0];
  running_ = true;
  output_.clear();
  return {};
}

bool ChildProcess::Drain(int timeoutMs) {
  if (out_ < 0) return false;
  pollfd p{static_cast<int>(out_), POLLIN, 0};
  if (poll(&p, 1, timeoutMs) <= 0) return false;
  char buffer[65536];
  const ssize_t got = read(static_cast<int>(out_), buffer, sizeof buffer);
  if (got > 0) {
    output_.append(buffer, static_cast<size_t>(got));
    return true;
  }
  // End of file: every writer is gone. The -1 tells Wait and DrainRest that no more will come.
  if (got == 0) {
    close(static_cast<int>(out_));
    out_ = -1;
  }
  return false;
}

void ChildProcess::DrainRest() {
  while (out_ >= 0 && Drain(500)) {
  }
  if (out_ >= 0) close(static_cast<int>(out_));
  out_ = -1;
}

bool ChildProcess::Wait(const std::atomic<bool>* stop, int& exitCode) {
  while (running_) {
    if (stop != nullptr && stop->load()) {
      End();
      return false;
    }
    Drain(100);
    // With the pipe closed Drain returns at once, so this pause keeps the loop from spinning until
    // the child exits.
    if (out_ < 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    int status = 0;
    const pid_t done = waitpid(static_cast<pid_t>(process_), &status, WNOHANG);
    if (done == static_cast<pid_t>(process_)) {
      running_ = false;
      DrainRest();
      if (ready_ >= 0) close(static_cast<int>(ready_));
      ready_ = -1;
      // A child killed by a signal has no exit code, and exitCode keeps the caller's value.
      if (!WIFEXITED(status)) return false;
      exitCode = WEXITSTATUS(status);
      return true;
    }
  }
  return false;
}

std::string ChildProcess::ReadyLine(const std::atomic<bool>* stop, int seconds) {
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (ready_ >= 0 && std::chrono::steady_clock::now() < deadline) {
    if (stop != nullptr && stop->load()) return {};
    pollfd p{static_cast<int>(ready_), POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    char c;
    // One byte per poll, so the read does not block past the deadline waiting for a whole line. A
    // pipe closed before the newline gives an empty string, even after part of a line.
    const ssize_t got = read(static_cast<int>(ready_), &c, 1);
    if (got <= 0) return {};
    if (c == '\n') return line;
    line += c;
  }
  return {};
}

void ChildProcess::End() {
  if (running_) {
    const pid_t group = -static_cast<pid_t>(process_);
    (void)kill(group, SIGTERM);
    int status = 0;
    // Gives the child 50 turns of 40 ms, about 2 s, to leave after SIGTERM. The SIGKILL below goes
    // out even when it was reaped in time, since other members of the group may have outlived it.
    for (int i = 0; i < 50; ++i) {
      if (waitpid(static_cast<pid_t>(process_), &status, WNOHANG) == static_cast<pid_t>(process_)) {
        running_ = false;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(40));
    }
    (void)kill(group, SIGKILL);
    if (running_) (void)waitpid(static_cast<pid_t>(process_), &status, 0);
    running_ = false;
  }
  if (out_ >= 0) close(static_cast<int>(out_));
  if (ready_ >= 0) close(static_cast<int>(ready_));
  out_ = ready_ = -1;
}

}  // namespace qpatch::authoring

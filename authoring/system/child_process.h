// Programs qpatch release runs (osslsigncode, Wine, Xvfb, the UI driver),
// each started in a process group of its own so that it and whatever it
// starts can be ended by the id this process got, never by a name. A
// ChildProcess belongs to the thread that started it; the stop flag may be
// set from any thread (a signal handler).
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace qpatch::authoring {

struct ChildRequest {
  std::vector<std::string> argv;  // argv[0] is looked up on PATH when it holds no separator
  std::vector<std::pair<std::string, std::string>> env;  // set on top of this process's environment
  bool captureStderr = true;                             // false: the child's stderr goes to /dev/null (NUL)
  bool readyPipe = false;  // POSIX: a pipe's writing end is the child's fd 3 (Xvfb -displayfd 3)
};

class ChildProcess {
 public:
  ChildProcess() = default;
  // Ends the child's process group if it still runs, and reaps it.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Starts the child: an empty string, or why it could not be started
  // (naming argv[0]).
  [[nodiscard]] std::string Start(const ChildRequest& request);

  // Waits for it to end, collecting its stdout (and stderr when captured)
  // into output. true with its exit code once it ended; false when stop was
  // set first (the group is then ended) or it was killed by a signal.
  [[nodiscard]] bool Wait(const std::atomic<bool>* stop, int& exitCode);

  // The first line the child writes to its ready pipe, without the newline;
  // empty when it ended, stop was set or it wrote nothing within the
  // seconds given.
  std::string ReadyLine(const std::atomic<bool>* stop, int seconds);

  // Ends the child's process group (a polite signal, then a hard one) and
  // reaps the child.
  void End();

  const std::string& output() const { return output_; }
  bool running() const { return running_; }

 private:
  // Reads what the child wrote within timeoutMs; whether anything came.
  bool Drain(int timeoutMs);
  // After the child ended: what is left in the pipe, for as long as it
  // keeps coming. A process it started may hold the pipe open for good (a
  // daemon), so a pause ends the wait.
  void DrainRest();
  intptr_t process_ = -1;  // pid, or a process handle
  intptr_t out_ = -1;      // reading end of its stdout
  intptr_t ready_ = -1;    // reading end of the ready pipe
  intptr_t job_ = -1;      // Windows: the job object holding it
  bool running_ = false;
  std::string output_;
};

// Whether a program of that name is found on PATH (or is a path that exists).
bool ProgramExists(const std::string& name);

// Runs request to its end: true with the exit code and output; false with
// why in output when it cannot be started, and when stop was set.
inline bool RunChild(const ChildRequest& request, const std::atomic<bool>* stop, int& exitCode,
                     std::string& output) {
  ChildProcess child;
  if (std::string e = child.Start(request); !e.empty()) {
    output = e;
    return false;
  }
  const bool ended = child.Wait(stop, exitCode);
  output = child.output();
  return ended;
}

}  // namespace qpatch::authoring

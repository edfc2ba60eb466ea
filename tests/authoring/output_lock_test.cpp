// The output lock on real files: a second writer refused by name, a dead
// owner's lock taken over, the lock file and the folders made for it gone
// on release.
#include "authoring/system/output_lock.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <string>

#include "authoring/system/platform.h"
#include "tree_fixture.h"

namespace qpatch::authoring {
namespace {

// Takes real locks in scratch folders and checks both what Take answers and what the lock file
// holds: the owner's process id in decimal and a line end. Two OutputLock objects in one process
// play two writers, since the id in the file is that of a running process, this one. Release comes
// with the destructor, so the block scopes decide when a lock and the folders made for it go.
std::string ReadText(const fs::path &path) {
  std::string text;
  EXPECT_TRUE(ReadWholeFile(path, text)) << PathToUtf8(path);
  return text;
}

// The id of a process that has ended: a child that exits at once where
// there are children to wait for, else an id no system hands out.
uint64_t EndedProcessId() {
#ifndef _WIN32
  const pid_t child = fork();
  // _exit skips the exit handlers and stream flushing the child inherited, so the test program's
  // buffered output is not written twice.
  if (child == 0) _exit(0);
  int status = 0;
  // Until it is waited for, an ended child keeps its id in the process table and could still look
  // alive to a probe.
  waitpid(child, &status, 0);
  return static_cast<uint64_t>(child);
#else
  return 0xFFFFFFF0;
#endif
}

TEST(OutputLock, HeldUntilReleasedAndRefusesASecondWriterByName) {
  ScratchFolder scratch("lock");
  const fs::path output = scratch / "made/deeper/patch";
  const fs::path lockFile = scratch / "made/deeper/patch.lock";
  {
    OutputLock first;
    ASSERT_TRUE(first.Take(output).empty());
    EXPECT_EQ(ReadText(lockFile), std::to_string(CurrentProcessId()) + "\n");

    OutputLock second;
    const Problem refused = second.Take(output);
    EXPECT_EQ(refused.code, ProblemCode::kOutputLocked);
    EXPECT_TRUE(ProblemText(refused).starts_with("another qpatch is writing " + PathToUtf8(output)))
        << ProblemText(refused);
    EXPECT_NE(ProblemText(refused).find(std::to_string(CurrentProcessId())), std::string::npos);
    // The refused one leaves the holder's file alone.
    EXPECT_EQ(ReadText(lockFile), std::to_string(CurrentProcessId()) + "\n");
  }
  EXPECT_FALSE(fs::exists(lockFile));
  EXPECT_FALSE(fs::exists(scratch / "made")) << "the folders made for the lock go with it";
  // The folders went with the first lock, so this Take has to make them again.
  OutputLock again;
  EXPECT_TRUE(again.Take(output).empty()) << "released means free";
}

TEST(OutputLock, SameOutputHowEverItIsWritten) {
  ScratchFolder scratch("lock");
  fs::create_directories(scratch / "patch");
  OutputLock first;
  ASSERT_TRUE(first.Take(scratch / "patch").empty());
  // x is never created, so the second spelling matches only if Take does not depend on the system
  // walking the path as written.
  for (const fs::path &other : {scratch / "patch/", scratch / "x/../patch", scratch / "./patch"}) {
    OutputLock second;
    EXPECT_EQ(second.Take(other).code, ProblemCode::kOutputLocked) << PathToUtf8(other);
  }
  // Appending .lock to the text of a path with a trailing slash would name a file inside the
  // folder instead of beside it.
  EXPECT_EQ(LockFileOf(scratch / "patch/"), LockFileOf(scratch / "patch"));
}

TEST(OutputLock, WhatALeftLockFileHolds) {
  struct Case {
    const char *name;
    std::string content;
    bool takenOver;
  };
  // The first and fourth rows both hold an ended process's id and differ only in the line end:
  // without it, 12 may be the start of 1234, so the owner is not yet known.
  const Case cases[] = {
      {"an owner that has ended", std::to_string(EndedProcessId()) + "\n", true},
      {"an owner that runs (this process)", std::to_string(CurrentProcessId()) + "\n", false},
      {"nothing yet (an owner between creating and writing it)", "", false},
      {"an id without its line end (still being written)", std::to_string(EndedProcessId()), false},
      {"not an id", "qpatch\n", false},
  };
  for (const Case &c : cases) {
    ScratchFolder scratch("lock");
    const fs::path output = scratch / "out.exe";
    WriteTreeFile(LockFileOf(output), c.content);
    OutputLock lock;
    const Problem p = lock.Take(output);
    if (c.takenOver) {
      EXPECT_TRUE(p.empty()) << c.name << ": " << ProblemText(p);
      EXPECT_EQ(ReadText(LockFileOf(output)), std::to_string(CurrentProcessId()) + "\n") << c.name;
    } else {
      EXPECT_EQ(p.code, ProblemCode::kOutputLocked) << c.name;
      EXPECT_EQ(ReadText(LockFileOf(output)), c.content) << c.name << ": left as it was";
    }
  }
}

TEST(OutputLock, ALockFileThatCannotBeMadeIsNamed) {
  ScratchFolder scratch("lock");
  // A plain file where the lock's folder would be.
  WriteTreeFile(scratch / "file", "x");
  OutputLock lock;
  const Problem p = lock.Take(scratch / "file/patch");
  EXPECT_EQ(p.code, ProblemCode::kCannotLock);
  // The problem names the lock file, not the output that was asked for.
  EXPECT_EQ(p.path, PathToUtf8((scratch / "file" / "patch.lock").lexically_normal()));
  EXPECT_FALSE(p.reason.empty());
}

TEST(OutputLock, RegisteredForTheInterruptHandler) {
  ScratchFolder scratch("lock");
  OutputLock lock;
  ASSERT_TRUE(lock.Take(scratch / "patch").empty());
  bool seen = false;
  // The visitor captures nothing, and such a lambda can reach statics but not the test's locals.
  static fs::path expected;
  static bool *seenFlag;
  expected = LockFileOf(scratch / "patch");
  seenFlag = &seen;
  ForEachTemporary([](const fs::path::value_type *name, TemporaryKind kind) {
    if (kind == TemporaryKind::kFile && fs::path(name) == expected) *seenFlag = true;
  });
  EXPECT_TRUE(seen);
}

}  // namespace
}  // namespace qpatch::authoring

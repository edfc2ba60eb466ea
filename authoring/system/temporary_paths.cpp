#include "authoring/system/temporary_paths.h"

#include <string>

namespace qpatch::authoring {

// Entries are pushed at the head by their owners and never unlinked or
// freed: the handler may be walking the list at any time.
struct TemporaryEntry {
  std::basic_string<std::filesystem::path::value_type> name;
  TemporaryKind kind;
  std::atomic<bool> live{true};
  TemporaryEntry* next = nullptr;
};

namespace {

std::atomic<TemporaryEntry*> gHead{nullptr};
std::atomic<int> gHeld{0};

static_assert(std::atomic<TemporaryEntry*>::is_always_lock_free && std::atomic<bool>::is_always_lock_free &&
                  std::atomic<int>::is_always_lock_free,
              "read from a signal handler");

}  // namespace

Temporary::~Temporary() {
  if (entry_ != nullptr) (void)Remove();
}

void Temporary::Register(const std::filesystem::path& path, TemporaryKind kind) {
  auto* entry = new TemporaryEntry{path.native(), kind};
  entry->next = gHead.load();
  // Entries may be pushed from the main thread and a writer's thread, so
  // the head moves by exchange.
  while (!gHead.compare_exchange_weak(entry->next, entry)) {
  }
  entry_ = entry;
}

std::error_code Temporary::Remove() {
  std::error_code error;
  if (entry_ == nullptr) return error;
  const std::filesystem::path path(entry_->name);
  switch (entry_->kind) {
    case TemporaryKind::kFolder: std::filesystem::remove_all(path, error); break;
    case TemporaryKind::kFile:
    case TemporaryKind::kEmptyFolder: std::filesystem::remove(path, error); break;
  }
  Keep();
  return error;
}

void Temporary::Keep() {
  if (entry_ != nullptr) entry_->live.store(false);
  entry_ = nullptr;
}

void ForEachTemporary(void (*remove)(const std::filesystem::path::value_type* name, TemporaryKind kind)) {
  for (TemporaryEntry* e = gHead.load(); e != nullptr; e = e->next) {
    if (e->live.load()) remove(e->name.c_str(), e->kind);
  }
}

InterruptsHeld::InterruptsHeld() { gHeld.fetch_add(1); }
InterruptsHeld::~InterruptsHeld() { gHeld.fetch_sub(1); }
bool InterruptsAreHeld() { return gHeld.load() > 0; }

}  // namespace qpatch::authoring

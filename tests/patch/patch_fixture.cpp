/*
 * Builds payload records and runs the applier on a real temporary folder while watching its file
 * calls. Harness hands the applier a context whose file table is SpyFiles::kOps and whose
 * filesContext is its own spy. Each spy function logs and counts its call, then either fails on
 * purpose or passes it to kNativeFileOps. The step callback gets the Harness itself instead, and
 * notes the progress at that moment. After Apply returns, a test compares the log, the counters
 * and the files on disk.
 */
#include "tests/patch/patch_fixture.h"

#include <fstream>
#include <iterator>
#include <random>

#include "format/utf16.h"

namespace qpatch::testing {
namespace {

SpyFiles& Spy(void* context) { return *static_cast<SpyFiles*>(context); }

// The root ends in a separator, so what is left has no leading one. A path outside the root is
// logged whole.
std::string Shown(const SpyFiles& spy, const char16_t* path) {
  std::u16string_view p(path);
  if (p.substr(0, spy.root.size()) == spy.root) p.remove_prefix(spy.root.size());
  std::string out;
  (void)AppendUtf8(p, out, true);
  return out;
}

// True when this call is the one told to fail.
bool Count(SpyFiles& spy, SpyFiles::Op op) {
  // The increment comes first so that calls of every kind are counted, whichever kind is to fail.
  // Counts start at 1, so a failAt of 0 never matches.
  return ++spy.calls[op] == spy.failAt && spy.failOp == op;
}

// Only valid handles count, so openHandles is back at 0 once every successful open has been
// closed.
FileHandle Opened(SpyFiles& spy, FileHandle file) {
  if (file != kInvalidFile) ++spy.openHandles;
  return file;
}

FileHandle SpyCreateAlways(const char16_t* path, void* context) {
  SpyFiles& spy = Spy(context);
  spy.log.push_back("create " + Shown(spy, path));
  // Leaving before the native call means that a create told to fail neither makes nor empties the
  // file.
  if (Count(spy, SpyFiles::kCreateAlways)) return kInvalidFile;
  return Opened(spy, kNativeFileOps.CreateAlways(path, nullptr));
}

FileHandle SpyOpenExisting(const char16_t* path, void* context) {
  SpyFiles& spy = Spy(context);
  spy.log.push_back("open " + Shown(spy, path));
  if (Count(spy, SpyFiles::kOpenExisting)) return kInvalidFile;
  return Opened(spy, kNativeFileOps.OpenExisting(path, nullptr));
}

bool SpyMakeDirectory(const char16_t* path, void* context) {
  SpyFiles& spy = Spy(context);
  spy.log.push_back("mkdir " + Shown(spy, path));
  if (Count(spy, SpyFiles::kMakeDirectory)) return false;
  return kNativeFileOps.MakeDirectory(path, nullptr);
}

bool SpySeekTo(FileHandle file, uint64_t offset, void* context) {
  SpyFiles& spy = Spy(context);
  spy.log.push_back("seek " + std::to_string(offset));
  if (Count(spy, SpyFiles::kSeekTo)) return false;
  return kNativeFileOps.SeekTo(file, offset, nullptr);
}

bool SpyWrite(FileHandle file, const void* buffer, uint32_t count, uint32_t* written,
              void* context) {
  SpyFiles& spy = Spy(context);
  spy.log.push_back("write " + std::to_string(count));
  // Noted before any failure is decided, so doneAtWrite has an entry for a failing write too.
  if (spy.progress != nullptr) spy.doneAtWrite.push_back(spy.progress->bytesDone);
  if (Count(spy, SpyFiles::kWrite)) {
    *written = 0;
    return false;
  }
  // Without the count > 0 check, an empty write would wrap to 4294967295 bytes. A short write of
  // 4096 passes on 4095, while the log still says 4096.
  const bool isShort = spy.calls[SpyFiles::kWrite] == spy.shortWriteAt && count > 0;
  const bool ok = kNativeFileOps.Write(file, buffer, isShort ? count - 1 : count, written, nullptr);
  // Set after the native write, so this write's bytes are already handed over when the applier can
  // first see the cancel. A write failed on purpose has returned earlier and never cancels.
  if (spy.calls[SpyFiles::kWrite] == spy.cancelAtWrite && spy.cancel != nullptr) *spy.cancel = true;
  return ok;
}

// Counts directly instead of through Count, so failOp has no effect on a close and the handle is
// always passed on.
void SpyClose(FileHandle file, void* context) {
  SpyFiles& spy = Spy(context);
  spy.log.push_back("close");
  ++spy.calls[SpyFiles::kClose];
  --spy.openHandles;
  kNativeFileOps.Close(file, nullptr);
}

void RecordStep(void* context) {
  auto* harness = static_cast<Harness*>(context);
  harness->stepsAtStep.push_back(harness->progress.stepsShown);
}

}  // namespace

constinit const FileOps SpyFiles::kOps = {
    .CreateAlways = SpyCreateAlways,
    .OpenExisting = SpyOpenExisting,
    .MakeDirectory = SpyMakeDirectory,
    .SeekTo = SpySeekTo,
    .Write = SpyWrite,
    .Close = SpyClose,
};

// create_directory returns false when the folder already exists, which draws another number; other
// errors throw, so they cannot loop forever.
TempDir::TempDir() {
  std::random_device entropy;
  const std::filesystem::path base = std::filesystem::temp_directory_path();
  do {
    path_ = base / ("qpatch-test-" + std::to_string(entropy()));
  } while (!std::filesystem::create_directory(path_));
}

TempDir::~TempDir() {
  // The overload taking an error code does not throw on a failed removal, which in a destructor
  // would end the test program.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::filesystem::path TempDir::operator/(std::string_view relative) const {
  return path_ / std::filesystem::path(relative);
}

std::u16string TempDir::root() const {
  return path_.u16string() + static_cast<char16_t>(std::filesystem::path::preferred_separator);
}

Bytes WholeFileRecord(std::u16string_view name, const Bytes& image, uint8_t kind) {
  Bytes out;
  AppendRecordHeader(out, kind, name, image.size(), 0);
  out.insert(out.end(), image.begin(), image.end());
  return out;
}

// The offset goes in unchecked, so tests can build claims that no real file could meet.
Bytes InPlaceRecord(std::u16string_view name, uint64_t offset, const Bytes& data) {
  Bytes out;
  AppendRecordHeader(out, RECORD_IN_PLACE, name, data.size(), offset);
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

Bytes Join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

Bytes ReadFileBytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFileBytes(const std::filesystem::path& path, const Bytes& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

Tree ReadTree(const std::filesystem::path& root) {
  Tree tree;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    const std::string name = std::filesystem::relative(entry.path(), root).generic_string();
    if (entry.is_directory()) {
      // The trailing slash tells a folder from an empty file, as both map to no bytes.
      tree[name + "/"] = {};
    } else {
      tree[name] = ReadFileBytes(entry.path());
    }
  }
  return tree;
}

// root is built from dir, which must stay declared before it. The context points at members of
// this object, so a copied Harness would still drive the original.
Harness::Harness(int32_t bytesPerStep) : root(dir.root()) {
  spy.root = root;
  spy.cancel = &cancel;
  spy.progress = &progress;
  progress.bytesPerStep = bytesPerStep;
  context = ApplyContext{
      .gameRoot = root,
      .files = &SpyFiles::kOps,
      .filesContext = &spy,
      .step = RecordStep,
      .stepContext = this,
      .cancelRequested = &cancel,
      .progress = &progress,
      .position = &position,
      .decodeThreads = kHarnessDecodeThreads,
  };
}

}  // namespace qpatch::testing

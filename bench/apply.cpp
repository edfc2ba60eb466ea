// bench/apply: applies the benchmark payload with the real applier and the
// native file seam onto a fresh game root, several times, and measures in
// the same process, interleaved with those runs, the lower bound of that
// work: (a) one LzmaDecode per block into a single block-sized buffer and
// (b) writing the same bytes to the same files in 4096-byte pieces with the
// applier's opens: one per record, but one for each run of in-place records
// on one target. It checks every run (files decoded
// right, every block decoded once, few progress steps, no heap left live)
// and exits 1 when a check fails; the times are only printed.
// The apply is timed with 1, 2, 4, ... decoder threads up to the cores; the
// lower bound for N threads is the larger of (a) / N and (b). As the peer,
// xz -T0 -d decodes the same whole files, compressed by xz in blocks of the
// same size (natively, where xz-utils is installed).
// Threading: the applier's decoders count blocks and heap under a mutex;
// everything else runs on the main thread, apart from the payload
// generator's encoders.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "LzmaDec.h"
#include "bench/payload.h"
#include "format/image_header.h"
#include "format/record.h"
#include "format/version.h"
#include "patch/apply_records.h"
#include "patch/decode_ahead.h"
#include "patch/first_write_check.h"
#include "patch/target_files.h"
#include "stream/alloc_hooks.h"
#include "stream/lzma_allocator.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif
#ifdef QPATCH_BENCH_LIBLZMA
#include <lzma.h>
#endif

// The product's LzmaDecode calls reach the decoder through this counter: the
// benchmark is linked with --wrap=LzmaDecode, which leaves the product's own
// code and build untouched.
// NOLINTNEXTLINE(bugprone-reserved-identifier): the names --wrap gives
extern "C" SRes __real_LzmaDecode(Byte* dest, SizeT* destLen, const Byte* src, SizeT* srcLen,
                                  const Byte* propData, unsigned propSize,
                                  ELzmaFinishMode finishMode, ELzmaStatus* status, ISzAlloc* alloc);
// NOLINTNEXTLINE(bugprone-reserved-identifier)
extern "C" SRes __wrap_LzmaDecode(Byte* dest, SizeT* destLen, const Byte* src, SizeT* srcLen,
                                  const Byte* propData, unsigned propSize,
                                  ELzmaFinishMode finishMode, ELzmaStatus* status, ISzAlloc* alloc);

namespace qpatch::bench {
namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kPiece = 4096;
constexpr uint32_t kLzmaProps = kBlockPropsBytes;
constexpr uint64_t kHeapTarget = 1'153'433;  // 1.1 MiB, on one thread
constexpr int32_t kStepTarget = 101;
constexpr double kRatioTarget = 1.10;          // on one thread
// On all cores: under Wine every write and every wake costs more.
#ifdef _WIN32
constexpr double kThreadedRatioTarget = 1.50;
#else
constexpr double kThreadedRatioTarget = 1.35;
#endif

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// ---- Live heap through AllocHooks: Free is told the size, so a sum will do.

struct HeapCount {
  AllocHooks hooks;
  uint64_t live;
  uint64_t peak;
  uint64_t allocations;
};
HeapCount gHeap;
std::mutex gHeapMutex;  // the decoders allocate too

void* CountAllocate(uint32_t size, const AllocHooks*) {
  void* block = std::malloc(size == 0 ? 1 : size);
  if (block == nullptr) return nullptr;
  const std::lock_guard lock(gHeapMutex);
  ++gHeap.allocations;
  gHeap.live += size;
  gHeap.peak = std::max(gHeap.peak, gHeap.live);
  return block;
}

void CountFree(uint32_t size, void* block, const AllocHooks*) {
  {
    const std::lock_guard lock(gHeapMutex);
    gHeap.live -= size;
  }
  std::free(block);
}

// ---- Block decodes: which compressed blocks went through LzmaDecode.

// A compressed block is known by its property bytes, its length and its
// first bytes; identical blocks share a key and are counted together.
uint64_t BlockKey(const uint8_t* props, const uint8_t* src, size_t srcLength) {
  uint64_t h = 0xCBF29CE484222325ull;
  auto mix = [&h](uint8_t b) { h = (h ^ b) * 0x100000001B3ull; };
  for (uint32_t k = 0; k < kLzmaProps; ++k) mix(props[k]);
  for (int k = 0; k < 8; ++k) mix(static_cast<uint8_t>(uint64_t{srcLength} >> (8 * k)));
  for (size_t k = 0; k < std::min<size_t>(srcLength, 64); ++k) mix(src[k]);
  return h;
}

struct DecodeCount {
  std::mutex mutex;  // LzmaDecode runs on the applier's decoder threads
  uint64_t calls = 0;
  std::map<uint64_t, int64_t> owed;  // key -> decodes still expected
};
DecodeCount gDecodes;

// ---- The payload as the benchmark sees it.

struct Block {
  const uint8_t* data;  // property bytes, then LZMA data
  uint32_t size;        // as in the table
  uint32_t expected;    // decoded bytes that belong to the file
  uint64_t start;       // of those bytes in the file
  uint32_t decoderState;  // LzmaDecode's probabilities for its property byte
};

struct Record {
  bool whole;
  std::u16string name;
  const uint8_t* data;
  uint32_t size;                // stored bytes
  uint64_t offset = 0;          // in place
  const Bytes* content = nullptr;  // whole file: the decoded bytes
  Content kind = Content::kExecutable;  // whole file
  std::vector<Block> blocks;    // whole file
};

struct Payload {
  Bytes blob;
  std::vector<Bytes> contents;    // of the whole files, in record order
  std::vector<Bytes> archives;    // before the patch, in shape order
  std::vector<Record> records;
  uint64_t blocks = 0;
  uint64_t decodedBytes = 0;      // whole files
  uint64_t inPlaceBytes = 0;
};

// Walks the blob with the applier's own record and image readers; empty on
// a fault.
std::string Parse(const PayloadShape& shape, Payload& p) {
  RecordCursor cursor(p.blob.data(), static_cast<uint32_t>(p.blob.size()));
  PatchRecord record;
  size_t file = 0;
  while (!cursor.AtEnd()) {
    if (cursor.Next(&record) != FAULT_NONE) return "a record does not read";
    Record r;
    r.whole = record.kind != RECORD_IN_PLACE;
    r.name = std::u16string(RecordName(record));
    r.data = record.data;
    r.size = static_cast<uint32_t>(record.dataSize);
    r.offset = record.offset;
    if (r.whole) {
      if (file >= shape.files.size() || r.name != shape.files[file].name) return "the whole files differ from the shape";
      ImageHeader header;
      if (DecodeImageHead(r.data, r.size, &header) != IMAGE_OK) return "an image header or table does not read";
      if (header.blockSize != kBlockSize || header.size != shape.files[file].size) return "an image has the wrong header";
      ImageWalker walk(header, r.data, r.size);
      while (!walk.AtEnd()) {
        ImageBlock b;
        if (walk.Next(&b) != IMAGE_OK) return "an image's blocks do not fit";
        r.blocks.push_back({r.data + b.offset, b.compressedSize, b.length, b.start, b.decoderState});
      }
      r.kind = shape.files[file].content;
      p.blocks += header.blockCount;
      p.decodedBytes += header.size;
      ++file;
    } else {
      p.inPlaceBytes += r.size;
    }
    p.records.push_back(std::move(r));
  }
  if (file != shape.files.size()) return "whole files are missing";
  size_t k = 0;
  for (Record& r : p.records) {
    if (r.whole) r.content = &p.contents[k++];
  }
  return {};
}

// ---- Game roots.

std::u16string RootOf(const std::filesystem::path& dir) {
  return dir.u16string() + static_cast<char16_t>(std::filesystem::path::preferred_separator);
}

// Pushes the archives just written to the disk, so that their writeback does
// not fall into the timed work that follows.
void FlushToDisk(const std::vector<std::filesystem::path>& files) {
#ifdef _WIN32
  // Wine maps FlushFileBuffers to fsync.
  for (const std::filesystem::path& f : files) {
    const HANDLE h = CreateFileW(f.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) continue;
    FlushFileBuffers(h);
    CloseHandle(h);
  }
#else
  (void)files;
  sync();
#endif
}

// A game root as an installed game has it: every folder, and the archives
// with their contents before the patch.
bool PrepareRoot(const std::filesystem::path& dir, const PayloadShape& shape, const Payload& p) {
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  std::vector<std::filesystem::path> archives;
  for (const WholeFileSpec& f : shape.files) {
    std::filesystem::create_directories((dir / std::filesystem::path(f.name)).parent_path(), ec);
  }
  for (size_t a = 0; a < shape.archives.size(); ++a) {
    const std::filesystem::path path = dir / std::filesystem::path(shape.archives[a].name);
    std::filesystem::create_directories(path.parent_path(), ec);
    const std::u16string wide = path.u16string();
    const FileHandle h = kNativeFileOps.CreateAlways(wide.c_str(), nullptr);
    if (h == kInvalidFile) return false;
    const Bytes& bytes = p.archives[a];
    bool ok = true;
    for (size_t at = 0; at < bytes.size() && ok; at += 1u << 20) {
      const auto n = static_cast<uint32_t>(std::min<size_t>(1u << 20, bytes.size() - at));
      uint32_t written = 0;
      ok = kNativeFileOps.Write(h, bytes.data() + at, n, &written, nullptr) && written == n;
    }
    kNativeFileOps.Close(h, nullptr);
    if (!ok) return false;
    archives.push_back(path);
  }
  FlushToDisk(archives);
  return true;
}

Bytes ReadAll(const std::filesystem::path& path) {
  std::error_code ec;
  const uintmax_t size = std::filesystem::file_size(path, ec);
  if (ec) return {};
  Bytes bytes(size);
  std::ifstream in(path, std::ios::binary);
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(size));
  if (in.gcount() != static_cast<std::streamsize>(size)) return {};
  return bytes;
}

// What the root must hold after the payload: every whole file decoded, every
// archive its old bytes with the records written over them in order.
std::string Verify(const std::filesystem::path& dir, const PayloadShape& shape, const Payload& p) {
  for (const Record& r : p.records) {
    if (r.whole && ReadAll(dir / std::filesystem::path(r.name)) != *r.content) {
      return "a whole file differs from its source";
    }
  }
  for (size_t a = 0; a < shape.archives.size(); ++a) {
    Bytes expected = p.archives[a];
    for (const Record& r : p.records) {
      if (r.whole || r.name != shape.archives[a].name) continue;
      if (r.offset + r.size > expected.size()) expected.resize(r.offset + r.size);
      std::memcpy(expected.data() + r.offset, r.data, r.size);
    }
    if (ReadAll(dir / std::filesystem::path(shape.archives[a].name)) != expected) {
      return "an archive differs from its patched bytes";
    }
  }
  return {};
}

// ---- The measured pieces of work.

struct ApplyRun {
  double seconds;
  int result;
  int32_t steps;
  uint64_t decodes;
  bool eachBlockOnce;
  uint64_t peakHeap;
  uint64_t leftLive;
};

void CountStep(void* context) { ++*static_cast<int32_t*>(context); }

ApplyRun TimeApply(const std::filesystem::path& dir, const Payload& p, uint32_t threads) {
  const std::u16string root = RootOf(dir);
  const std::atomic<bool> cancel{false};
  ApplyProgress progress{};
  progress.bytesPerStep = static_cast<int32_t>(p.blob.size() / 100);  // as the installer's worker
  int32_t steps = 0;
  FolderNames folders;
  const ApplyContext context{
      .gameRoot = root,
      .files = &kNativeFileOps,
      .filesContext = &folders,
      .step = CountStep,
      .stepContext = &steps,
      .cancelRequested = &cancel,
      .progress = &progress,
      .position = nullptr,
      .decodeThreads = threads,
  };
  gDecodes.calls = 0;
  gDecodes.owed.clear();
  for (const Record& r : p.records) {
    for (const Block& b : r.blocks) ++gDecodes.owed[BlockKey(b.data, b.data + kLzmaProps, b.size - kLzmaProps)];
  }
  gHeap.peak = gHeap.live;
  const uint64_t liveBefore = gHeap.live;

  const Clock::time_point start = Clock::now();
  const int result = ApplyRecords(context, p.blob.data(), static_cast<uint32_t>(p.blob.size()));
  const double seconds = Seconds(Clock::now() - start);

  const bool once = std::all_of(gDecodes.owed.begin(), gDecodes.owed.end(),
                                [](const auto& kv) { return kv.second == 0; });
  return {seconds, result, steps, gDecodes.calls, once, gHeap.peak - liveBefore, gHeap.live - liveBefore};
}

struct WriteRun {
  double seconds;
  double openCloseSeconds;  // the opens, seeks and closes within it
  bool ok;
};

// (b): the bytes of every record written where the applier writes them, in
// the same pieces, through the same seam, with nothing decoded. Like the
// applier it keeps an in-place target open while the next record is an
// in-place record of the same name.
WriteRun TimeWrites(const std::filesystem::path& dir, const Payload& p) {
  const std::u16string root = RootOf(dir);
  std::vector<std::u16string> paths;
  for (const Record& r : p.records) paths.push_back(root + r.name);

  Clock::duration openClose{};
  bool ok = true;
  FileHandle h = kInvalidFile;
  const Clock::time_point start = Clock::now();
  for (size_t i = 0; i < p.records.size() && ok; ++i) {
    const Record& r = p.records[i];
    Clock::time_point t = Clock::now();
    if (h == kInvalidFile) {  // else held from the record before
      h = r.whole ? kNativeFileOps.CreateAlways(paths[i].c_str(), nullptr)
                  : kNativeFileOps.OpenExisting(paths[i].c_str(), nullptr);
    }
    if (h == kInvalidFile) return {0, 0, false};
    ok = r.whole || kNativeFileOps.SeekTo(h, r.offset, nullptr);
    openClose += Clock::now() - t;
    const uint8_t* bytes = r.whole ? r.content->data() : r.data;
    const uint64_t size = r.whole ? r.content->size() : r.size;
    for (uint64_t at = 0; at < size && ok; at += kPiece) {
      const auto n = static_cast<uint32_t>(std::min<uint64_t>(kPiece, size - at));
      uint32_t written = 0;
      ok = kNativeFileOps.Write(h, bytes + at, n, &written, nullptr) && written == n;
    }
    const bool keep = !r.whole && i + 1 < p.records.size() && !p.records[i + 1].whole &&
                      p.records[i + 1].name == r.name;
    if (keep && ok) continue;
    t = Clock::now();
    kNativeFileOps.Close(h, nullptr);
    h = kInvalidFile;
    openClose += Clock::now() - t;
  }
  return {Seconds(Clock::now() - start), Seconds(openClose), ok};
}

constexpr int kKinds = 3;  // Content values, in order
constexpr const char* kKindNames[kKinds] = {"executable", "text", "incompressible"};

struct DecodeRun {
  double seconds;
  bool ok;
  uint64_t peakHeap;
  double kindSeconds[kKinds];  // by the content of the file decoded
};

// (a): every block of every image decoded once into one buffer, with the
// product's allocator and nothing else around it. check compares the output
// with the source files (outside the time).
DecodeRun TimeSdkDecode(const Payload& p, Bytes& buffer, bool check) {
  bool ok = true;
  gHeap.peak = gHeap.live;
  const uint64_t liveBefore = gHeap.live;
  Clock::duration kinds[kKinds]{};
  for (const Record& r : p.records) {
    Clock::duration& total = kinds[static_cast<int>(r.kind)];
    for (const Block& b : r.blocks) {
      const Clock::time_point start = Clock::now();
      SizeT produced = kBlockSize;
      SizeT consumed = b.size - kLzmaProps;
      ELzmaStatus status;
      __real_LzmaDecode(buffer.data(), &produced, b.data + kLzmaProps, &consumed, b.data, kLzmaProps,
                        LZMA_FINISH_ANY, &status, LzmaAllocator());
      total += Clock::now() - start;
      ok = ok && produced >= b.expected;
      if (check) ok = ok && std::memcmp(buffer.data(), r.content->data() + b.start, b.expected) == 0;
    }
  }
  return {Seconds(kinds[0] + kinds[1] + kinds[2]), ok, gHeap.peak - liveBefore,
          {Seconds(kinds[0]), Seconds(kinds[1]), Seconds(kinds[2])}};
}

// (a) again on n threads, each block decoded once by whichever thread is
// free, in no order, into a buffer per thread, and nothing written: what the
// machine gives n decoders at the moment (other loads included). Shown
// beside the bound, not part of it.
double TimeParallelDecode(const Payload& p, uint32_t n) {
  std::vector<const Block*> blocks;
  for (const Record& r : p.records) {
    for (const Block& b : r.blocks) blocks.push_back(&b);
  }
  std::atomic<size_t> next{0};
  std::atomic<bool> ok{true};
  auto work = [&] {
    Bytes out(kBlockSize);
    for (size_t k; (k = next.fetch_add(1)) < blocks.size();) {
      const Block& b = *blocks[k];
      SizeT produced = kBlockSize;
      SizeT consumed = b.size - kLzmaProps;
      ELzmaStatus status;
      __real_LzmaDecode(out.data(), &produced, b.data + kLzmaProps, &consumed, b.data, kLzmaProps,
                        LZMA_FINISH_ANY, &status, LzmaAllocator());
      if (produced < b.expected) ok = false;
    }
  };
  const Clock::time_point start = Clock::now();
  std::vector<std::thread> pool;
  for (uint32_t t = 0; t < n; ++t) pool.emplace_back(work);
  for (std::thread& t : pool) t.join();
  const double seconds = Seconds(Clock::now() - start);
  return ok ? seconds : -1;
}

#ifdef QPATCH_BENCH_LIBLZMA
void* XzAllocate(void*, size_t count, size_t size) {
  return LzmaAllocator()->Alloc(LzmaAllocator(), count * size);
}
void XzFree(void*, void* address) { LzmaAllocator()->Free(LzmaAllocator(), address); }
const lzma_allocator kXzAllocator = {XzAllocate, XzFree, nullptr};

// liblzma's raw LZMA1 decoder on the same blocks: the same 5 property
// bytes, an output limit of one block, no end marker needed. The decoder
// is set up again for each block, as a block load would.
DecodeRun TimeXzDecode(const Payload& p, Bytes& buffer, bool check) {
  bool ok = true;
  gHeap.peak = gHeap.live;
  const uint64_t liveBefore = gHeap.live;
  lzma_stream strm = LZMA_STREAM_INIT;
  strm.allocator = &kXzAllocator;
  Clock::duration total{};
  for (const Record& r : p.records) {
    for (const Block& b : r.blocks) {
      const Clock::time_point start = Clock::now();
      lzma_filter filters[2] = {{LZMA_FILTER_LZMA1, nullptr}, {LZMA_VLI_UNKNOWN, nullptr}};
      bool good = lzma_properties_decode(&filters[0], &kXzAllocator, b.data, kLzmaProps) == LZMA_OK &&
                  lzma_raw_decoder(&strm, filters) == LZMA_OK;
      kXzAllocator.free(nullptr, filters[0].options);
      if (good) {
        strm.next_in = b.data + kLzmaProps;
        strm.avail_in = b.size - kLzmaProps;
        strm.next_out = buffer.data();
        strm.avail_out = kBlockSize;
        const lzma_ret ret = lzma_code(&strm, LZMA_RUN);
        good = (ret == LZMA_OK || ret == LZMA_STREAM_END || ret == LZMA_BUF_ERROR) &&
               kBlockSize - strm.avail_out >= b.expected;
      }
      total += Clock::now() - start;
      ok = ok && good;
      if (check) ok = ok && std::memcmp(buffer.data(), r.content->data() + b.start, b.expected) == 0;
    }
  }
  lzma_end(&strm);
  return {Seconds(total), ok, gHeap.peak - liveBefore, {}};
}
#endif

#ifndef _WIN32
// ---- The peer: xz-utils' threaded decoder over the same whole files.

std::string Quoted(const std::filesystem::path& path) {
  std::string out = "'";
  for (const char c : path.string()) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// The whole files one after another, compressed by xz at the level of the
// payload's encoder in blocks of the payload's size, cached in work.
std::string PrepareXzPeer(const PayloadShape& shape, const Payload& p, const std::filesystem::path& work,
                          std::filesystem::path& xzFile) {
  xzFile = work / (std::string("whole-files-") + shape.name + ".xz");
  std::error_code ec;
  if (std::filesystem::exists(xzFile, ec)) return {};
  const std::filesystem::path raw = work / "whole-files.raw";
  {
    std::ofstream out(raw, std::ios::binary | std::ios::trunc);
    for (const Bytes& c : p.contents) out.write(reinterpret_cast<const char*>(c.data()), static_cast<std::streamsize>(c.size()));
    if (!out) return "cannot write the whole files for xz";
  }
  const std::filesystem::path partial = xzFile.string() + ".partial";
  const std::string command = "xz -T0 -5 --block-size=" + std::to_string(kBlockSize) + " -c " + Quoted(raw) +
                              " > " + Quoted(partial);
  const bool ok = std::system(command.c_str()) == 0;
  std::filesystem::remove(raw, ec);
  if (!ok) return "xz cannot compress the whole files (is xz-utils installed?)";
  std::filesystem::rename(partial, xzFile, ec);
  return ec ? "cannot keep the xz file" : "";
}

// xz -T0 -d writing the whole files into one file, as the apply writes
// them; check compares that file with the sources (outside the time).
std::string TimeXzPeer(const std::filesystem::path& xzFile, const std::filesystem::path& out, const Payload& p,
                       bool check, double& seconds) {
  const std::string command = "xz -T0 -d -c " + Quoted(xzFile) + " > " + Quoted(out);
  const Clock::time_point start = Clock::now();
  const bool ok = std::system(command.c_str()) == 0;
  seconds = Seconds(Clock::now() - start);
  std::string fault = ok ? "" : "xz -T0 -d failed";
  if (ok && check) {
    Bytes expected;
    for (const Bytes& c : p.contents) expected.insert(expected.end(), c.begin(), c.end());
    if (ReadAll(out) != expected) fault = "xz -T0 -d gave other bytes";
  }
  std::error_code ec;
  std::filesystem::remove(out, ec);
  return fault;
}
#endif

// ---- The installer's check before its first write.

// The payload as the installer's one resource 1601, used in place.
bool FindBlob(uint16_t id, uint32_t* size, void* context) {
  if (id != 1601) return false;
  *size = static_cast<uint32_t>(static_cast<const Bytes*>(context)->size());
  return true;
}
int LockBlob(uint16_t id, PayloadBytes* bytes, void* context) {
  if (id != 1601) return APPLY_NOT_FOUND;
  const Bytes& blob = *static_cast<const Bytes*>(context);
  *bytes = {blob.data(), static_cast<uint32_t>(blob.size()), nullptr};
  return APPLY_OK;
}
void UnlockBlob(const PayloadBytes&, void*) {}
constexpr PayloadSource kBlobSource = {.Find = FindBlob, .Lock = LockBlob, .Unlock = UnlockBlob};

// The volume as the installer asks it: GetDiskFreeSpaceExW and
// GetFileAttributesExW on Windows, statvfs and stat here. Counts the
// targets that exist, which the check opens.
bool BenchFreeSpace(const char16_t* folder, uint64_t* freeBytes, uint32_t* unit, void*) {
  std::error_code ec;
  const auto space = std::filesystem::space(std::filesystem::path(std::u16string_view(folder)), ec);
  if (ec) return false;
  *freeBytes = space.available;
  *unit = 4096;
  return true;
}
bool BenchFileSize(const char16_t* path, uint64_t* size, void* context) {
#ifdef _WIN32
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExW(reinterpret_cast<const wchar_t*>(path), GetFileExInfoStandard, &data) ||
      (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
    return false;
  }
  *size = uint64_t{data.nFileSizeHigh} << 32 | data.nFileSizeLow;
#else
  std::string native;
  struct stat info;
  if (!NativeTargetPath(path, native) || stat(native.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
    return false;
  }
  *size = static_cast<uint64_t>(info.st_size);
#endif
  ++*static_cast<int*>(context);
  return true;
}
constexpr VolumeOps kBenchVolume = {.FreeSpace = BenchFreeSpace, .FileSize = BenchFileSize};

struct PrecheckRun {
  int result = -1;
  int existing = 0;  // targets that exist today: each opened and closed once
  double seconds = 0;
};

PrecheckRun TimePrecheck(const std::filesystem::path& dir, const Payload& p) {
  PrecheckRun run;
  const std::u16string root = RootOf(dir);
  const FirstWriteSeams seams = {
      .payloads = &kBlobSource,
      .payloadsContext = const_cast<Bytes*>(&p.blob),
      .volume = &kBenchVolume,
      .volumeContext = &run.existing,
      .files = &kNativeFileOps,
      .filesContext = nullptr,
      .gameRoot = root,
  };
  const Clock::time_point start = Clock::now();
  run.result = CheckFirstWrite(seams);
  run.seconds = Seconds(Clock::now() - start);
  return run;
}

// ---- Reporting.

struct Series {
  std::vector<double> values;
  double Median() const {
    std::vector<double> v = values;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  }
  double Min() const { return *std::min_element(values.begin(), values.end()); }
  double Max() const { return *std::max_element(values.begin(), values.end()); }
};

void PrintRow(const char* what, const Series& s, double storedBytes, double outBytes) {
  const double m = s.Median();
  std::printf("  %-34s %8.3f s  %8.3f - %8.3f", what, m, s.Min(), s.Max());
  if (storedBytes > 0) std::printf("  %8.1f", storedBytes / m / 1e6); else std::printf("  %8s", "");
  if (outBytes > 0) std::printf("  %8.1f", outBytes / m / 1e6);
  std::printf("\n");
}

const char* Verdict(bool met) { return met ? "met" : "MISSED"; }

struct Options {
  bool small = false;
  bool real = false;            // the shape of a real update: archives of 64 MiB, drawn sizes
  int runs = 5;
  std::filesystem::path work = ".";
  unsigned threads = 0;
  uint32_t decoders = 0;        // the most decoder threads the apply is timed with
  std::filesystem::path trees;  // non-empty: only write the old and new game trees there
  bool precheck = false;        // only time the installer's check before its first write
  bool payloadOnly = false;     // only make (or load) the payload in work, for other tools to read
};

bool ParseOptions(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--small") {
      o.small = true;
    } else if (a == "--real") {
      o.real = true;
    } else if (a == "--runs" && i + 1 < argc) {
      o.runs = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--work" && i + 1 < argc) {
      o.work = argv[++i];
    } else if (a == "--precheck") {
      o.precheck = true;
    } else if (a == "--payload-only") {
      o.payloadOnly = true;
    } else if (a == "--make-trees" && i + 1 < argc) {
      o.trees = argv[++i];
    } else if (a == "--decoders" && i + 1 < argc) {
      o.decoders = static_cast<uint32_t>(std::max(1, std::atoi(argv[++i])));
    } else if (a == "--threads" && i + 1 < argc) {
      o.threads = static_cast<unsigned>(std::max(1, std::atoi(argv[++i])));
    } else {
      std::fprintf(stderr,
                   "usage: apply [--small | --real] [--runs N] [--work DIR] [--threads N] [--decoders N]\n"
                   "             [--make-trees DIR] [--precheck] [--payload-only]\n"
                   "  --small    the few-MB payload of the CI run instead of the full one\n"
                   "  --real     three archives of 64 MiB with 1,324 changes of the sizes drawn\n"
                   "  --runs N   timed runs of each kind (default 5)\n"
                   "  --work DIR where the payload is cached and the game roots are made (default .)\n"
                   "  --threads  encoder threads when the payload is generated (default: all)\n"
                   "  --decoders N  time the apply with 1, 2, 4, ... up to N decoder threads\n"
                   "             (default: all cores)\n"
                   "  --make-trees DIR  write DIR/old (the game before the payload) and DIR/new\n"
                   "             (after it, applied and checked), and measure nothing\n"
                   "  --precheck time only the installer's check before its first write\n"
                   "             (CheckBeforeFirstWrite: the room, then every existing target\n"
                   "             opened for writing and closed) on a fresh game root\n");
      return false;
    }
  }
  if (o.threads == 0) o.threads = MachineCores();
  if (o.decoders == 0) o.decoders = MachineCores();
  return true;
}

// ---- The steps of a run.

// Makes the payload or loads it from the cache, walks it, and prints what
// it holds; false (and why, on stderr) when it cannot be made or does not
// match its shape.
bool LoadPayload(const Options& options, const PayloadShape& shape, Payload& p) {
  bool cached = false;
  const Clock::time_point genStart = Clock::now();
  try {
    p.blob = LoadOrGeneratePayload(shape, options.work, options.threads, &cached);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "apply: cannot make the payload: %s\n", e.what());
    return false;
  }
  for (const WholeFileSpec& f : shape.files) p.contents.push_back(FileContent(f));
  for (const ArchiveSpec& a : shape.archives) p.archives.push_back(ArchiveContent(a));
  const double genSeconds = Seconds(Clock::now() - genStart);
  if (const std::string fault = Parse(shape, p); !fault.empty()) {
    std::fprintf(stderr, "apply: the payload does not match its shape (%s); delete the cached payload-*.bin\n",
                 fault.c_str());
    return false;
  }

  size_t whole = 0;
  size_t runs = 0;  // in-place records whose target the record before did not leave open
  uint32_t smallest = UINT32_MAX, largest = 0;
  for (size_t i = 0; i < p.records.size(); ++i) {
    const Record& r = p.records[i];
    if (r.whole) {
      ++whole;
    } else {
      if (i == 0 || p.records[i - 1].whole || p.records[i - 1].name != r.name) ++runs;
      smallest = std::min(smallest, r.size);
      largest = std::max(largest, r.size);
    }
  }
  std::printf("payload %s (%s in %.1f s): %zu stored bytes, %zu records: %zu whole files "
              "(%" PRIu64 " blocks, %" PRIu64 " bytes decoded), %zu in place (%u to %u bytes, %" PRIu64
              " in all; %zu opens)\n",
              shape.name, cached ? "cached" : "generated", genSeconds, p.blob.size(), p.records.size(), whole,
              p.blocks, p.decodedBytes, p.records.size() - whole, smallest, largest, p.inPlaceBytes, runs);
  return true;
}

// --make-trees: the game before the payload and after it, applied and
// checked; nothing is measured. The process exit code.
int WriteTrees(const Options& options, const PayloadShape& shape, const Payload& p) {
  const std::filesystem::path oldTree = options.trees / "old";
  const std::filesystem::path newTree = options.trees / "new";
  if (!PrepareRoot(oldTree, shape, p) || !PrepareRoot(newTree, shape, p)) {
    std::fprintf(stderr, "apply: cannot write the trees\n");
    return 1;
  }
  const ApplyRun a = TimeApply(newTree, p, 1);
  const std::string fault = a.result == APPLY_OK ? Verify(newTree, shape, p) : "the applier failed";
  if (!fault.empty()) {
    std::fprintf(stderr, "apply: FAILED: %s\n", fault.c_str());
    return 1;
  }
  std::printf("trees written: %s and %s\n", oldTree.string().c_str(), newTree.string().c_str());
  return 0;
}

// --precheck: the installer's check before its first write, timed on a
// root that holds every file the patch writes. The process exit code.
int MeasurePrecheck(const Options& options, const PayloadShape& shape, const Payload& p) {
  const std::filesystem::path root = options.work / "bench-root-precheck";
  // An installed game has every file the patch writes: the whole files
  // too, here with their new contents, and the game.ini the check opens.
  bool prepared = PrepareRoot(root, shape, p);
  for (size_t f = 0; prepared && f < shape.files.size(); ++f) {
    std::ofstream out(root / std::filesystem::path(shape.files[f].name), std::ios::binary);
    out.write(reinterpret_cast<const char*>(p.contents[f].data()),
              static_cast<std::streamsize>(p.contents[f].size()));
    prepared = static_cast<bool>(out);
  }
  std::error_code made;
  std::filesystem::create_directories(root / "Bin", made);
  std::ofstream ini(root / std::filesystem::path(kGameIniName), std::ios::binary);
  ini << "[GAME]\r\nVERSION=1.0.0.0\r\n";
  prepared = prepared && static_cast<bool>(ini);
  ini.close();
  if (!prepared) {
    std::fprintf(stderr, "apply: cannot prepare a game root\n");
    return 1;
  }
  Series checks;
  PrecheckRun last;
  for (int run = 0; run < options.runs; ++run) {
    last = TimePrecheck(root, p);
    if (last.result != APPLY_OK) {
      std::fprintf(stderr, "apply: FAILED: the check returned %d\n", last.result);
      return 1;
    }
    checks.values.push_back(last.seconds);
  }
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  std::printf("%d runs; check before the first write: %zu records walked, %d existing targets opened\n",
              options.runs, p.records.size(), last.existing);
  std::printf("  CheckBeforeFirstWrite  median %.3f ms  (%.3f - %.3f ms)\n", checks.Median() * 1e3,
              checks.Min() * 1e3, checks.Max() * 1e3);
  return 0;
}

// The apply's figures with one number of decoder threads.
struct Threaded {
  uint32_t threads;
  Series apply;
  Series anyOrder;  // (a) on as many threads, in no order
  uint64_t peakHeap = 0;
  int32_t steps = 0;
  uint64_t decodes = 0;
  bool once = true;
};

// Every figure of the interleaved runs.
struct Measurements {
  std::vector<Threaded> applies;  // 1, 2, 4, ... decoder threads up to --decoders
  Series bound, decode, writes, openClose;
  uint64_t decodePeakHeap = 0;
  double kindSeconds[kKinds]{};
#ifdef QPATCH_BENCH_LIBLZMA
  Series xz;
  uint64_t xzPeakHeap = 0;
#endif
#ifndef _WIN32
  Series xzPeer;
#endif
};

// One apply with t.threads decoders onto a fresh root, checked, then (a) on
// as many threads; empty, or why the run fails.
std::string MeasureApply(const std::filesystem::path& root, const PayloadShape& shape, const Payload& p,
                         Threaded& t) {
  if (!PrepareRoot(root, shape, p)) return "cannot prepare a game root";
  const ApplyRun a = TimeApply(root, p, t.threads);
  if (a.result != APPLY_OK) return "the applier returned " + std::to_string(a.result);
  if (const std::string f = Verify(root, shape, p); !f.empty()) return f;
  // Not at once: the figures of this run are still kept.
  const std::string failure = a.leftLive != 0 ? "the applier left heap blocks live" : "";
  t.apply.values.push_back(a.seconds);
  t.peakHeap = std::max(t.peakHeap, a.peakHeap);
  t.steps = std::max(t.steps, a.steps);
  t.decodes = a.decodes;
  t.once = t.once && a.eachBlockOnce && a.decodes == p.blocks;
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  const double any = TimeParallelDecode(p, t.threads);
  if (any < 0) return "LzmaDecode failed on a block";
  t.anyOrder.values.push_back(any);
  return failure;
}

// The lower bound, (b) onto a fresh root and (a), and liblzma's decode
// where it is built in; the first run checks what they wrote and decoded.
std::string MeasureBound(const std::filesystem::path& root, const PayloadShape& shape, const Payload& p,
                         bool first, Bytes& buffer, Measurements& m) {
  if (!PrepareRoot(root, shape, p)) return "cannot prepare a game root";
  const WriteRun w = TimeWrites(root, p);
  if (!w.ok) return "the lower bound's writes failed";
  if (first) {
    if (const std::string f = Verify(root, shape, p); !f.empty()) return "lower bound: " + f;
  }
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  const DecodeRun d = TimeSdkDecode(p, buffer, first);
  if (!d.ok) return "LzmaDecode failed on a block";
  m.decodePeakHeap = std::max(m.decodePeakHeap, d.peakHeap);
  for (int k = 0; k < kKinds; ++k) m.kindSeconds[k] += d.kindSeconds[k];
  m.writes.values.push_back(w.seconds);
  m.openClose.values.push_back(w.openCloseSeconds);
  m.decode.values.push_back(d.seconds);
  m.bound.values.push_back(w.seconds + d.seconds);
#ifdef QPATCH_BENCH_LIBLZMA
  const DecodeRun x = TimeXzDecode(p, buffer, first);
  if (!x.ok) return "liblzma failed on a block";
  m.xz.values.push_back(x.seconds);
  m.xzPeakHeap = std::max(m.xzPeakHeap, x.peakHeap);
#endif
  return "";
}

// The runs, each item of a run in turn: the applies, the bound, the peer;
// then the checks over all of them. Empty, or why the benchmark fails.
std::string Measure(const Options& options, const PayloadShape& shape, const Payload& p, Measurements& m) {
  const std::filesystem::path rootA = options.work / "bench-root-apply";
  const std::filesystem::path rootB = options.work / "bench-root-bound";
  std::vector<uint32_t> threadCounts;
  for (uint32_t n = 1; n < options.decoders; n *= 2) threadCounts.push_back(n);
  threadCounts.push_back(options.decoders);
  for (const uint32_t n : threadCounts) m.applies.push_back({n, {}, {}});
#ifndef _WIN32
  std::filesystem::path xzFile;
  if (const std::string f = PrepareXzPeer(shape, p, options.work, xzFile); !f.empty()) return f;
#endif

  Bytes buffer(kBlockSize);
  std::string failure;
  // One item of a run: the bound, an apply with applies[k].threads, the peer.
  const size_t items = m.applies.size() + 2;
  for (int run = 0; run < options.runs && failure.empty(); ++run) {
    // Alternate the order, so that no item always follows the same other.
    for (size_t step = 0; step < items && failure.empty(); ++step) {
      const size_t item = run % 2 == 0 ? step : items - 1 - step;
      if (item < m.applies.size()) {
        failure = MeasureApply(rootA, shape, p, m.applies[item]);
      } else if (item == m.applies.size()) {
        failure = MeasureBound(rootB, shape, p, run == 0, buffer, m);
      } else {
#ifndef _WIN32
        double seconds = 0;
        failure = TimeXzPeer(xzFile, options.work / "bench-xz-out", p, run == 0, seconds);
        if (failure.empty()) m.xzPeer.values.push_back(seconds);
#endif
      }
    }
  }
  for (const Threaded& t : m.applies) {
    if (!t.once && failure.empty()) failure = "blocks were not each decoded exactly once";
    if (t.steps > kStepTarget && failure.empty()) failure = "too many progress steps";
    if (t.apply.values.empty() && failure.empty()) failure = "no run completed";
  }
  if (failure.empty() && m.bound.values.empty()) failure = "no run completed";
  return failure;
}

// The figures, against the targets.
void PrintResults(const Options& options, const Payload& p, const Measurements& m) {
  const Threaded& alone = m.applies.front();
  const double stored = static_cast<double>(p.blob.size());
  const double out = static_cast<double>(p.decodedBytes + p.inPlaceBytes);
  const double ratio = alone.apply.Median() / m.bound.Median();
  std::printf("%d runs of each, interleaved; times: median  min - max; MB/s of stored and of written bytes\n",
              options.runs);
  PrintRow("apply (ApplyRecords, native files)", alone.apply, stored, out);
  PrintRow("lower bound (a) + (b)", m.bound, stored, out);
  PrintRow("(a) LzmaDecode per block", m.decode, 0, static_cast<double>(p.decodedBytes));
  {
    uint64_t kindBytes[kKinds]{};
    for (const Record& r : p.records) {
      if (r.whole) kindBytes[static_cast<int>(r.kind)] += r.content->size();
    }
    std::printf("      decoded MB/s by content:");
    for (int k = 0; k < kKinds; ++k) {
      if (m.kindSeconds[k] > 0) {
        std::printf(" %s %.1f", kKindNames[k],
                    static_cast<double>(kindBytes[k]) * static_cast<double>(m.decode.values.size()) /
                        m.kindSeconds[k] / 1e6);
      }
    }
    std::printf("\n");
  }
  PrintRow("(b) 4 KiB writes, open/seek/close", m.writes, 0, out);
  PrintRow("    of which open, seek, close", m.openClose, 0, 0);
#ifdef QPATCH_BENCH_LIBLZMA
  PrintRow("liblzma raw LZMA1 per block", m.xz, 0, static_cast<double>(p.decodedBytes));
  std::printf("  decoder: liblzma / LzmaDecode time %.2f; peak heap %" PRIu64 " vs %" PRIu64 " bytes\n",
              m.xz.Median() / m.decode.Median(), m.xzPeakHeap, m.decodePeakHeap);
#endif
  std::printf("apply / lower bound      %.3f  (target <= %.2f: %s)\n", ratio, kRatioTarget,
              Verdict(ratio <= kRatioTarget));
  std::printf("block decodes            %" PRIu64 " of %" PRIu64 " blocks, each once: %s\n", alone.decodes, p.blocks,
              alone.once ? "yes" : "no");
  std::printf("peak live heap           %" PRIu64 " bytes  (target <= %" PRIu64 ": %s)\n", alone.peakHeap,
              kHeapTarget, Verdict(alone.peakHeap <= kHeapTarget));
  std::printf("progress messages        %d  (target <= %d: %s)\n", alone.steps, kStepTarget,
              Verdict(alone.steps <= kStepTarget));

  uint32_t largestBlock = 0, largestCompressed = 0, largestState = 0;
  for (const Record& r : p.records) {
    for (const Block& b : r.blocks) {
      largestBlock = std::max(largestBlock, b.expected);
      largestCompressed = std::max(largestCompressed, b.size);
      largestState = std::max(largestState, b.decoderState);
    }
  }
  // The slots' buffers and the writer's block stream hold (N + 2) x (block +
  // largest compressed block), or where that is more the blocks the
  // machine's spare memory pays for and one block and compressed block;
  // each of N + 2 slots may have a decoder's state beside it.
  const uint64_t spare = DecodeAheadSpareMemory(kMachineDecodeAheadSystem.PhysicalMemory());
  // The bound for N threads: the decoding shared by N, or the writes, which
  // one thread makes, whichever takes longer.
  std::printf("\ndecoder threads N: apply median (min - max), lower bound max((a) / N, (b)) ((a) + (b) for 1), "
              "ratio; peak heap "
              "(bound max((N + 2) x (block + largest compressed block), the blocks %" PRIu64
              " bytes spare pay for + block + largest compressed block) + (N + 2) x %u)\n", spare, largestState);
  bool threadedMet = true;
  for (const Threaded& t : m.applies) {
    const double n = t.threads;
    // One thread decodes and writes in turn: its bound is (a) + (b).
    const double nBound = t.threads == 1 ? m.bound.Median() : std::max(m.decode.Median() / n, m.writes.Median());
    const double r = t.apply.Median() / nBound;
    const uint64_t slots = uint64_t{t.threads} + 2;
    const uint64_t pair = uint64_t{largestBlock} + largestCompressed;
    const uint64_t spared =
        t.threads == 1 ? 0 : uint64_t{DecodeAheadSpareSlots(t.threads, largestBlock, spare)} * largestBlock + pair;
    const uint64_t heapBound = std::max(slots * pair, spared) + slots * largestState;
    std::printf("  %2u  %7.3f s (%6.3f - %6.3f)  bound %6.3f s  ratio %5.2f  (a) on N in any order %6.3f s  "
                "%5.1f MB/s stored  heap %9" PRIu64 " (<= %9" PRIu64 ": %s)  decodes once: %s  steps %d\n",
                t.threads, t.apply.Median(), t.apply.Min(), t.apply.Max(), nBound, r, t.anyOrder.Median(),
                stored / t.apply.Median() / 1e6,
                t.peakHeap, heapBound, Verdict(t.peakHeap <= heapBound), t.once ? "yes" : "no", t.steps);
    if (&t == &m.applies.back()) threadedMet = r <= kThreadedRatioTarget;
  }
  std::printf("apply on %u threads / its lower bound: %s (target <= %.2f)\n", m.applies.back().threads,
              Verdict(threadedMet), kThreadedRatioTarget);
#ifndef _WIN32
  PrintRow("peer: xz -T0 -d, the whole files", m.xzPeer, 0, static_cast<double>(p.decodedBytes));
  std::printf("apply on %u threads / xz -T0 -d: %.2f (target < 1: %s)\n", m.applies.back().threads,
              m.applies.back().apply.Median() / m.xzPeer.Median(),
              Verdict(m.applies.back().apply.Median() < m.xzPeer.Median()));
#endif
}

int Main(int argc, char** argv) {
  Options options;
  if (!ParseOptions(argc, argv, options)) return 2;
  const PayloadShape& shape = options.small ? SmallShape() : options.real ? RealShape() : FullShape();
  std::error_code ec;
  std::filesystem::create_directories(options.work, ec);
  Payload p;
  if (!LoadPayload(options, shape, p)) return 1;
  if (options.payloadOnly) return 0;

  gHeap = {{CountAllocate, CountFree}, 0, 0, 0};
  SetActiveAllocHooks(&gHeap.hooks);
  if (!options.trees.empty()) return WriteTrees(options, shape, p);
  if (options.precheck) return MeasurePrecheck(options, shape, p);
  Measurements m;
  if (const std::string failure = Measure(options, shape, p, m); !failure.empty()) {
    std::fprintf(stderr, "apply: FAILED: %s\n", failure.c_str());
    return 1;
  }
  PrintResults(options, p, m);
  SetActiveAllocHooks(nullptr);
  return 0;
}

}  // namespace
}  // namespace qpatch::bench

extern "C" SRes __wrap_LzmaDecode(Byte* dest, SizeT* destLen, const Byte* src, SizeT* srcLen,
                                  const Byte* propData, unsigned propSize,
                                  ELzmaFinishMode finishMode, ELzmaStatus* status, ISzAlloc* alloc) {
  using qpatch::bench::gDecodes;
  {
    const std::lock_guard lock(gDecodes.mutex);
    ++gDecodes.calls;
    if (propSize == qpatch::bench::kLzmaProps) --gDecodes.owed[qpatch::bench::BlockKey(propData, src, *srcLen)];
  }
  return __real_LzmaDecode(dest, destLen, src, srcLen, propData, propSize, finishMode, status, alloc);
}

// A benchmark that fails says so and exits 1, an exception too (a full disk
// in the work folder, out of memory), rather than aborting mid-table.
int main(int argc, char** argv) {
  try {
    return qpatch::bench::Main(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "apply: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "apply: stopped by an exception\n");
  }
  return 1;
}

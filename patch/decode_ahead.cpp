#include "patch/decode_ahead.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>

#include "format/image_header.h"
#include "format/record.h"
#include "patch/decode_sync.h"
#include "stream/alloc_hooks.h"
#include "stream/block_stream.h"

namespace qpatch {
namespace {

// More decoders than this would only hold more memory: a blob's writer
// cannot take blocks faster than a few dozen cores decode them.
constexpr uint32_t kMaxDecodeThreads = 64;

// More slots than this would not be filled: with blocks small enough for
// the memory to pay for more, the writer cannot wait long for any of them.
constexpr uint32_t kMaxSlots = 256;

// The spare memory pays for at most this many slots per decoder: a slot
// holds its buffer from the moment it is queued, and a few decoders never
// get further ahead of the writer than that (measured on bench/apply's
// payload: 15 decoders on 64 slots and on 128 were within the noise).
constexpr uint32_t kSpareSlotsPerDecoder = 8;

// The whole of it would be too much for a player's machine that runs other
// programs beside the installer.
constexpr uint64_t kSpareShareOfMemory = 32;

const DecodeAheadSystem* gSystem = &kMachineDecodeAheadSystem;

template <typename T>
T* AllocateArray(uint32_t count) {
  const uint64_t bytes = uint64_t{count} * sizeof(T);
  if (bytes > UINT32_MAX) return nullptr;
  return static_cast<T*>(HookAllocate(static_cast<uint32_t>(bytes)));
}

template <typename T>
void FreeArray(T* array, uint32_t count) {
  if (array != nullptr) HookFree(static_cast<uint32_t>(uint64_t{count} * sizeof(T)), array);
}

}  // namespace

uint32_t MachineCores() { return std::max(1u, std::thread::hardware_concurrency()); }

uint32_t InstallerDecodeThreads() { return std::min(MachineCores(), kInstallerMaxDecodeThreads); }

uint64_t DecodeAheadSpareMemory(uint64_t physicalBytes) {
  return std::min(physicalBytes / kSpareShareOfMemory, kDecodeAheadMemoryCap);
}

uint32_t DecodeAheadSpareSlots(uint32_t threads, uint32_t largestBlock, uint64_t spareMemory) {
  const uint64_t most = std::min<uint64_t>(uint64_t{kSpareSlotsPerDecoder} * threads, kMaxSlots);
  return largestBlock == 0 ? 0 : static_cast<uint32_t>(std::min<uint64_t>(spareMemory / largestBlock, most));
}

const DecodeAheadSystem kMachineDecodeAheadSystem = {PhysicalMemoryBytes, nullptr};

const DecodeAheadSystem* SetDecodeAheadSystem(const DecodeAheadSystem* system) {
  const DecodeAheadSystem* previous = gSystem;
  gSystem = system != nullptr ? system : &kMachineDecodeAheadSystem;
  return previous;
}

// One block in flight. The writer fills a free slot; a decoder (or the
// writer, when it gets there first) decodes a pending one.
struct DecodeAhead::Slot {
  enum State : uint8_t { kFree, kPending, kRunning, kDone };
  State state;
  bool good;                   // kDone: the block decoded to its length
  const uint8_t* image;        // data of the record the block belongs to
  uint64_t start;              // offset of the block's first byte in the file
  uint32_t length;             // bytes of the file in the block
  const uint8_t* compressed;   // inside the blob; null when the block lies outside its image
  uint32_t compressedSize;
  uint8_t* buffer;             // capacity bytes from AllocHooks while in use, else null
  uint32_t capacity;
};

namespace {

// A walk through a blob's whole-file images and their blocks, as far as
// the writer will get: it ends at the end of the blob, at a record that
// does not read, and at an image the writer will refuse.
struct RecordWalk {
  RecordCursor cursor;
  ImageWalker blocks{ImageHeader{}, static_cast<const uint8_t*>(nullptr), 0};  // of record; none at first
  PatchRecord record;

  bool tableOnly = false;  // the blocks' bytes are not read (ImageWalker::TableOnly)

  RecordWalk(const uint8_t* blob, uint32_t size) : cursor(blob, size) {}

  // Moves to the next whole-file record whose image would open; false when
  // the walk ends.
  bool NextImage() {
    while (!cursor.AtEnd()) {
      if (cursor.Next(&record) != FAULT_NONE) return false;
      if (record.kind == RECORD_IN_PLACE) continue;
      ImageHeader header;
      if (DecodeImageHead(record.data, record.dataSize, &header) != IMAGE_OK) return false;
      blocks = tableOnly ? ImageWalker::TableOnly(header, record.data, record.dataSize)
                         : ImageWalker(header, record.data, record.dataSize);
      return true;
    }
    return false;
  }

  bool ImageEnded() const { return blocks.AtEnd(); }
};

// The largest block and compressed block of the walk, which decide how many
// slots the pool may hold: the largest share of a file a block holds, not
// the block size its header claims, since a slot holds that share alone.
// Measured before the first block is queued, so that the slots are there
// from the start, and not only once the walk reaches the incompressible
// files, which often come last. Up to the first block the writer will
// refuse, as the walk that queues them. Only the tables are read, so that
// a mapped blob's pages are touched as the writer gets to them.
void MeasureBlocks(const uint8_t* blob, uint32_t size, uint32_t* largestBlock,
                   uint32_t* largestCompressed) {
  RecordWalk walk(blob, size);
  walk.tableOnly = true;
  while (walk.NextImage()) {
    while (!walk.ImageEnded()) {
      ImageBlock block;
      if (walk.blocks.Next(&block) != IMAGE_OK) return;
      *largestBlock = std::max(*largestBlock, block.length);
      *largestCompressed = std::max(*largestCompressed, block.compressedSize);
    }
  }
}

// A slot buffer between two blocks.
struct SpareBuffer {
  uint8_t* bytes;
  uint32_t capacity;
};

}  // namespace

// Access rules: state, head, nextRun, tail, stopping, idle and
// writerWaiting change only under mutex. A slot's other fields are written by
// the writer while the slot is free, and read by the one thread that moved it
// to running; the buffer of a done slot is read by the writer only. The
// scanner's fields belong to the writer alone, and othersStarted to the
// first decoder until it is joined. Each side is woken only when
// the other knows it sleeps: a wake that nobody waits for still costs a
// system call on some systems.
struct DecodeAhead::Pool {
  PoolMutex mutex;
  PoolSignal work;  // decoders: a slot is pending, or stop
  PoolSignal done;  // the writer: the head slot has been decoded
  bool stopping = false;
  uint32_t idle = 0;           // decoders asleep on work
  bool writerWaiting = false;  // the writer is asleep on done, for the head slot

  const DecodeAheadSystem* system;  // the table that was active when the pool was made
  Slot* slots = nullptr;
  uint32_t slotCount = 0;      // the most that are ever in use: see SlotCount
  SpareBuffer* spares = nullptr;  // slotCount entries; the first spareCount hold a buffer
  uint32_t spareCount = 0;
  uint32_t buffers = 0;        // slot buffers allocated: in use or spare
  uint32_t largestBlock = 0;   // decoded share of a file and compressed block, the largest of the walk
  uint32_t largestCompressed = 0;
  uint64_t spareMemory = 0;    // what the machine can spare for slot buffers
  uint64_t head = 0;     // the oldest slot in use: the writer's next or held block
  uint64_t nextRun = 0;  // the next slot a decoder looks at
  uint64_t tail = 0;     // the next slot the writer fills
  bool holding = false;  // the writer holds the head slot's block

  std::thread* threads = nullptr;
  bool threadsStarted = false;
  bool firstStarted = false;   // threads[0]; the writer's
  uint32_t othersStarted = 0;  // threads[1] on: the first decoder's; the writer reads it once that is joined
  uint32_t threadsRoom = 0;

  // The scanner: where the writer's walk through the records has got to.
  RecordWalk walk;
  bool scanEnded = false;      // nothing more to queue

  Pool(const uint8_t* blob, uint32_t size, const DecodeAheadSystem* active)
      : system(active), walk(blob, size) {}

  Slot& At(uint64_t sequence) { return slots[sequence % slotCount]; }

  // Slots that may be in use at once. threads + 2: one the writer holds, one
  // decoded and waiting, one for each decoder at work. Beyond those, slots
  // that let the decoders run on past a block that is slow to finish, paid
  // for by the compressed blocks, which are read where they lie in the blob
  // rather than copied: with B and C the largest decoded block (a block's
  // share of its file) and compressed block of the walk, every slot buffer
  // and the writer's block stream (a cache of one block, or of the file when
  // it is smaller) hold at most (threads + 2) x (B + C) bytes together.
  // Where the machine can spare more, the slot buffers may hold the spare
  // slots' blocks instead (with the writer's block stream, that and B + C
  // more), so that the decoders run on through the fast blocks to the slow
  // ones rather than wait for the writer to free a slot.
  uint32_t Allowed(uint32_t threads) const {
    const uint32_t base = threads + 2;
    if (largestBlock == 0) return base;
    const uint64_t paid = uint64_t{base} * largestCompressed / largestBlock;
    const uint64_t allowed =
        std::max<uint64_t>(base + (paid > 0 ? paid - 1 : 0), DecodeAheadSpareSlots(threads, largestBlock, spareMemory));
    return static_cast<uint32_t>(std::min<uint64_t>(allowed, slotCount));
  }

  // Room for every slot Allowed may give: 2 x threads + 2, the most the
  // compressed blocks pay for, or the spare slots.
  static uint32_t SlotCount(uint32_t threads, uint32_t largestBlock, uint64_t spareMemory) {
    return std::max<uint32_t>(2 * threads + 2, DecodeAheadSpareSlots(threads, largestBlock, spareMemory));
  }

  // A buffer for n bytes: a spare one, or a new one. Null when memory runs out.
  uint8_t* TakeBuffer(uint32_t n, uint32_t* capacity) {
    if (spareCount > 0) {
      const SpareBuffer b = spares[--spareCount];
      if (b.capacity >= n) {
        *capacity = b.capacity;
        return b.bytes;
      }
      HookFree(b.capacity, b.bytes);
      --buffers;
    }
    auto* bytes = static_cast<uint8_t*>(HookAllocate(n));
    *capacity = 0;
    if (bytes == nullptr) return nullptr;
    ++buffers;
    *capacity = n;
    return bytes;
  }

  // Keeps a buffer for the next block while no more are held than allowed.
  void GiveBack(uint8_t* bytes, uint32_t capacity, uint32_t allowed) {
    if (bytes == nullptr) return;
    if (buffers > allowed) {
      HookFree(capacity, bytes);
      --buffers;
      return;
    }
    spares[spareCount++] = {bytes, capacity};
  }

  // Skips slots that failed as they were filled; true when one is pending.
  bool HasPending() {
    while (nextRun < tail && At(nextRun).state != Slot::kPending) ++nextRun;
    return nextRun < tail;
  }
};

namespace {

bool Decode(const DecodeAhead::Slot& s);

}  // namespace

DecodeAhead::DecodeAhead(uint32_t threads, const uint8_t* blob, uint32_t size)
    : threads_(std::min(threads, kMaxDecodeThreads)), blob_(blob), size_(size) {}

DecodeAhead::~DecodeAhead() { Stop(); }

namespace {

void RunFirstDecoder(DecodeAhead::Pool* pool);

// Constructs decoder thread k of the pool running run; false when it cannot
// be started (no thread, or no memory for one: std::thread throws either).
bool StartDecoder(DecodeAhead::Pool* pool, uint32_t k, void (*run)(DecodeAhead::Pool*)) {
  try {
    if (pool->system->ThreadStarting != nullptr) pool->system->ThreadStarting(k);
    new (&pool->threads[k]) std::thread(run, pool);
  } catch (...) {
    return false;
  }
  return true;
}

}  // namespace

// The pool and its slots; the threads come with the first block queued.
bool DecodeAhead::Start() {
  void* memory = HookAllocate(sizeof(Pool));
  if (memory == nullptr) return false;
  pool_ = new (memory) Pool(blob_, size_, gSystem);
  Pool& p = *pool_;
  MeasureBlocks(blob_, size_, &p.largestBlock, &p.largestCompressed);
  p.spareMemory = DecodeAheadSpareMemory(p.system->PhysicalMemory());
  p.slotCount = Pool::SlotCount(threads_, p.largestBlock, p.spareMemory);
  p.slots = AllocateArray<Slot>(p.slotCount);
  if (p.slots != nullptr) {
    for (uint32_t k = 0; k < p.slotCount; ++k) p.slots[k] = Slot{};
  }
  p.spares = AllocateArray<SpareBuffer>(p.slotCount);
  p.threadsRoom = threads_;
  p.threads = AllocateArray<std::thread>(p.threadsRoom);
  if (p.slots == nullptr || p.spares == nullptr || p.threads == nullptr) {
    Stop();
    return false;
  }
  return true;
}

// The writer starts one decoder, which starts the others: under Wine a
// thread takes about a millisecond to start, time in which the writer would
// rather create its file and decode the first block itself. A decoder that
// cannot be started leaves its share to the others, and in the end to the
// writer, which decodes the block it waits for itself.
void DecodeAhead::StartThreads() {
  Pool& p = *pool_;
  p.threadsStarted = true;
  p.firstStarted = StartDecoder(pool_, 0, RunFirstDecoder);
}

// No memory for the pool leaves the writer alone, as with one thread.
void DecodeAhead::Begin() {
  if (!enabled() || pool_ != nullptr) return;
  if (Start()) {
    Fill();
  } else {
    outOfStep_ = true;
  }
}

void DecodeAhead::Stop() {
  if (pool_ == nullptr) return;
  Pool& p = *pool_;
  {
    const std::lock_guard lock(p.mutex);
    p.stopping = true;
  }
  p.work.notify_all();
  // The first decoder has started the others by the time it ends.
  if (p.firstStarted) {
    p.threads[0].join();
    p.threads[0].~thread();
    for (uint32_t k = 1; k <= p.othersStarted; ++k) {
      p.threads[k].join();
      p.threads[k].~thread();
    }
  }
  FreeArray(p.threads, p.threadsRoom);
  if (p.slots != nullptr) {
    for (uint32_t k = 0; k < p.slotCount; ++k) {
      if (p.slots[k].buffer != nullptr) HookFree(p.slots[k].capacity, p.slots[k].buffer);
    }
  }
  for (uint32_t k = 0; k < p.spareCount; ++k) HookFree(p.spares[k].capacity, p.spares[k].bytes);
  FreeArray(p.spares, p.slotCount);
  FreeArray(p.slots, p.slotCount);
  p.~Pool();
  HookFree(sizeof(Pool), pool_);
  pool_ = nullptr;
}

// Hands the next blocks of the walk to every free slot. Runs on the writer's
// thread, so the memory for the slots is taken in the writer's order.
void DecodeAhead::Fill() {
  Pool& p = *pool_;
  while (!p.scanEnded) {
    if (p.walk.ImageEnded()) {
      if (!p.walk.NextImage()) p.scanEnded = true;
      continue;
    }
    if (p.tail - p.head >= p.Allowed(threads_)) break;
    ImageBlock block;
    const int fault = p.walk.blocks.Next(&block);
    Slot& s = p.At(p.tail);
    s.image = p.walk.record.data;
    s.start = block.start;
    s.length = block.length;
    // The block stream refuses a block whose bytes run past the image.
    s.compressed = fault != IMAGE_CUT_BLOCKS ? s.image + block.offset : nullptr;
    s.compressedSize = block.compressedSize;

    // The output is limited to the block's share of the file rather than a
    // whole block: the decoder yields the same first bytes either way, and a
    // short last block of a huge block size needs no room for the rest. A
    // block that cannot be decoded gets no buffer and ends the walk: the
    // writer stops there. A block that finds no memory for its buffer is
    // not queued and ends the walk too: the writer, meeting a block the
    // queue lacks, decodes on alone, as with one thread.
    s.buffer = nullptr;
    s.capacity = 0;
    if (fault == IMAGE_OK) {
      s.buffer = p.TakeBuffer(s.length, &s.capacity);
      if (s.buffer == nullptr) {
        p.scanEnded = true;
        break;
      }
    }
    const bool runnable = s.buffer != nullptr;
    bool wake;
    {
      const std::lock_guard lock(p.mutex);
      s.good = false;
      s.state = runnable ? Slot::kPending : Slot::kDone;
      ++p.tail;
      wake = runnable && p.idle > 0;
    }
    if (wake) p.work.notify_one();
    if (!runnable) p.scanEnded = true;
  }
  if (!p.threadsStarted && p.tail > p.head) StartThreads();
}

// Gives back the block the writer held, queues more, and waits for the
// oldest block, which must be the one holding offset of image; null when it
// is not. The writer decodes that block itself when no decoder has begun it.
DecodeAhead::Slot* DecodeAhead::TakeHead(const uint8_t* image, uint64_t offset) {
  Pool& p = *pool_;
  if (p.holding) {
    Slot& held = p.At(p.head);
    {
      const std::lock_guard lock(p.mutex);
      held.state = Slot::kFree;
      ++p.head;
      p.holding = false;
    }
    p.GiveBack(held.buffer, held.capacity, p.Allowed(threads_));
    held.buffer = nullptr;
    held.capacity = 0;
  }
  Fill();
  std::unique_lock lock(p.mutex);
  if (p.head == p.tail) return nullptr;
  Slot& s = p.At(p.head);
  if (s.image != image || offset < s.start || offset - s.start >= s.length) return nullptr;
  p.holding = true;
  if (s.state == Slot::kPending) {
    // No decoder has reached it; then the head is also the next to run.
    ++p.nextRun;
    s.state = Slot::kRunning;
    lock.unlock();
    const bool good = Decode(s);
    lock.lock();
    s.good = good;
    s.state = Slot::kDone;
  } else if (s.state != Slot::kDone) {
    p.writerWaiting = true;
    p.done.wait(lock, [&s] { return s.state == Slot::kDone; });
    p.writerWaiting = false;
  }
  return &s;
}

int DecodeAhead::Piece(const uint8_t* image, uint64_t offset, uint32_t n, uint8_t* scratch,
                       const uint8_t** bytes) {
  // No memory for the pool: the writer goes on alone.
  if (pool_ == nullptr && !Start()) {
    outOfStep_ = true;
    return kPieceNotQueued;
  }
  Pool& p = *pool_;
  for (uint32_t copied = 0; copied < n;) {
    const uint64_t at = offset + copied;
    Slot* s = p.holding ? &p.At(p.head) : nullptr;
    if (s == nullptr || s->image != image || at < s->start || at - s->start >= s->length) {
      s = TakeHead(image, at);
    }
    if (s == nullptr) {
      // The walk and the writer disagree about the records: let the writer
      // go on alone.
      outOfStep_ = true;
      Stop();
      return kPieceNotQueued;
    }
    if (!s->good) return kPieceFailed;
    const auto within = static_cast<uint32_t>(at - s->start);
    const uint32_t m = std::min(n - copied, s->length - within);
    if (m == n) {
      *bytes = s->buffer + within;
      return kPieceReady;
    }
    std::memcpy(scratch + copied, s->buffer + within, m);
    copied += m;
  }
  *bytes = scratch;
  return kPieceReady;
}

void DecodeAhead::ImageDone() {
  if (pool_ == nullptr) return;
  const Pool& p = *pool_;
  if (p.scanEnded && p.tail - p.head <= (p.holding ? 1u : 0u)) {
    finished_ = true;
    Stop();
  }
}

namespace {

bool Decode(const DecodeAhead::Slot& s) {
  return DecodeBlock(s.compressed, s.compressedSize, s.buffer, s.length, s.length);
}

void RunDecoder(DecodeAhead::Pool* pool) {
  LowerDecoderPriority();
  DecodeAhead::Pool& p = *pool;
  std::unique_lock lock(p.mutex);
  for (;;) {
    if (!p.stopping && !p.HasPending()) {
      ++p.idle;
      p.work.wait(lock, [&p] { return p.stopping || p.HasPending(); });
      --p.idle;
    }
    if (p.stopping) return;
    DecodeAhead::Slot& s = p.At(p.nextRun++);
    s.state = DecodeAhead::Slot::kRunning;
    lock.unlock();
    const bool good = Decode(s);
    lock.lock();
    s.good = good;
    s.state = DecodeAhead::Slot::kDone;
    if (p.writerWaiting && &s == &p.At(p.head)) p.done.notify_one();
  }
}

// Starts the other decoders, unless the pool stops first, and then decodes.
// Those it starts inherit its priority, which is still the writer's.
void RunFirstDecoder(DecodeAhead::Pool* pool) {
  DecodeAhead::Pool& p = *pool;
  for (uint32_t k = 1; k < p.threadsRoom; ++k) {
    {
      const std::lock_guard lock(p.mutex);
      if (p.stopping) break;
    }
    if (!StartDecoder(pool, k, RunDecoder)) break;
    p.othersStarted = k;
  }
  RunDecoder(pool);
}

}  // namespace

}  // namespace qpatch

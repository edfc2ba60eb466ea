// DecodeAhead: decodes the blocks of a blob's whole-file images on a pool of
// decoder threads, ahead of the one writer, which takes them strictly in
// order. The writer's thread walks the records ahead of itself and hands a
// block to each free slot; a decoder takes the oldest pending slot; slots
// finish in any order and are taken in order, so the files, the order of
// their operations, the result codes and the progress stay the writer's.
// Ownership: the blob belongs to the caller and outlives the object; every
// slot buffer comes from AllocHooks and is freed, and every thread joined,
// when the object is destroyed. Threading: all member functions are called
// by the writer's thread only; the decoders share the slots with it under
// one mutex and decode outside it.
#pragma once

#include <cstdint>

namespace qpatch {

// Decoder threads the installer uses: the machine's cores, at most this.
inline constexpr uint32_t kInstallerMaxDecodeThreads = 16;

// The cores of this machine as the C++ runtime reports them; at least 1.
uint32_t MachineCores();

// MachineCores(), at most kInstallerMaxDecodeThreads.
uint32_t InstallerDecodeThreads();

// The most that the slots' buffers may hold for decoding ahead, however
// large the machine: enough for the decoders to reach the slow
// incompressible files while the writer is still busy with the fast ones.
inline constexpr uint64_t kDecodeAheadMemoryCap = uint64_t{64} << 20;

// What the slots' buffers may hold on a machine with physicalBytes of
// memory (0: unknown, then nothing beyond the blocks the threads always get):
// a thirty-second of it, at most kDecodeAheadMemoryCap.
uint64_t DecodeAheadSpareMemory(uint64_t physicalBytes);

// Slots that spareMemory pays for, for threads decoders whose walk's
// largest block (a block's share of its file) is largestBlock: as many such
// blocks as it holds, at most 8 per decoder (a few decoders never get
// further ahead of the writer) and 256 in all. The pool has at least
// threads + 2, and more where the compressed blocks pay for them.
uint32_t DecodeAheadSpareSlots(uint32_t threads, uint32_t largestBlock, uint64_t spareMemory);

// What the pool asks of the system, in one table that tests replace.
// PhysicalMemory gives the machine's memory in bytes (0: unknown).
// ThreadStarting, when set, is called just before decoder thread index (0:
// the first, which the writer starts; the others, which the first starts)
// is constructed, on the thread that constructs it; it may throw what
// std::thread's constructor throws, and the start then fails as that one
// would. Both may be called from any thread.
struct DecodeAheadSystem {
  uint64_t (*PhysicalMemory)();
  void (*ThreadStarting)(uint32_t index);
};

// The machine's memory and plain thread starts.
extern const DecodeAheadSystem kMachineDecodeAheadSystem;

// Installs system (null restores the machine's) and returns the previous
// table. For tests only, while no DecodeAhead exists.
const DecodeAheadSystem* SetDecodeAheadSystem(const DecodeAheadSystem* system);

class DecodeAhead {
 public:
  // Nothing is started or allocated until the first block is wanted.
  // threads is the number of decoder threads; 0 or 1 means none are used
  // (enabled() is false and the caller decodes through the block stream).
  DecodeAhead(uint32_t threads, const uint8_t* blob, uint32_t size);
  ~DecodeAhead();  // stops the decoders, joins them, frees every slot
  DecodeAhead(const DecodeAhead&) = delete;
  DecodeAhead& operator=(const DecodeAhead&) = delete;

  bool enabled() const { return threads_ > 1 && !outOfStep_ && !finished_; }

  // Starts the decoders on the first blocks of the walk, if the blob has
  // any, so that they work while the writer is still busy with the records
  // before them. Without memory for the pool enabled() becomes false and
  // the writer decodes alone, as with one thread. Nothing happens when
  // enabled() is false.
  void Begin();

  // Why Piece gave no bytes.
  static constexpr int kPieceReady = 0;
  static constexpr int kPieceFailed = 1;     // a block it needs does not decode (or no memory
                                             // for the decoder's state, as with one thread)
  static constexpr int kPieceNotQueued = 2;  // the queue does not hold the image's blocks (out of
                                             // step, or no memory for the pool or a slot); from
                                             // now on enabled() is false

  // The n decoded bytes of the whole-file image whose data starts at image,
  // from offset on (offset + n within its size; called with rising
  // offsets, image after image as the records come). *bytes points into a
  // decoded block, or to scratch (n bytes) when they span blocks; valid
  // until the next call. Waits for the blocks it needs.
  [[nodiscard]] int Piece(const uint8_t* image, uint64_t offset, uint32_t n, uint8_t* scratch,
                          const uint8_t** bytes);

  // The writer is done with the current image. When the walk has no block
  // left to queue, the decoders are stopped and joined and the slots freed
  // now rather than at the end of the blob.
  void ImageDone();

  // The slots and the decoder threads; defined in the implementation.
  struct Pool;
  struct Slot;

 private:
  bool Start();
  void StartThreads();
  void Fill();
  Slot* TakeHead(const uint8_t* image, uint64_t offset);
  void Stop();

  const uint32_t threads_;
  const uint8_t* const blob_;
  const uint32_t size_;
  Pool* pool_ = nullptr;
  bool outOfStep_ = false;  // the writer decodes alone: out of step, or no memory for the pool
  bool finished_ = false;  // stopped after the last block of the walk
};

}  // namespace qpatch

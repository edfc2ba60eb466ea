// ScopedDecodeAheadSystem: the decode-ahead pool's system table for a test,
// installed for the object's lifetime (RAII): a machine of a given memory,
// and decoder thread starts of which the k-th fails as std::thread's
// constructor fails, with std::system_error when k is odd and
// std::bad_alloc when it is even. Threading: one object at a time, made and
// destroyed while no DecodeAhead exists; the starts are counted from any
// thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <new>
#include <system_error>

#include "patch/decode_ahead.h"

namespace qpatch::testing {

class ScopedDecodeAheadSystem {
 public:
  static constexpr uint64_t kMachinesMemory = UINT64_MAX;

  // failStartAt 1-based; 0: every start succeeds.
  explicit ScopedDecodeAheadSystem(uint64_t physicalBytes, uint32_t failStartAt = 0) {
    memory_ = physicalBytes;
    failAt_ = failStartAt;
    starts_ = 0;
    failed_ = false;
    previous_ = SetDecodeAheadSystem(&kTable);
  }
  ~ScopedDecodeAheadSystem() { SetDecodeAheadSystem(previous_); }
  ScopedDecodeAheadSystem(const ScopedDecodeAheadSystem&) = delete;
  ScopedDecodeAheadSystem& operator=(const ScopedDecodeAheadSystem&) = delete;

  // Thread starts tried, and whether the one to fail was among them.
  uint32_t starts() const { return starts_; }
  bool failed() const { return failed_; }

 private:
  static uint64_t PhysicalMemory() {
    return memory_ == kMachinesMemory ? kMachineDecodeAheadSystem.PhysicalMemory() : memory_;
  }
  static void ThreadStarting(uint32_t) {
    const uint32_t n = ++starts_;
    if (n != failAt_) return;
    failed_ = true;
    if (n % 2 == 1) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    throw std::bad_alloc();
  }

  static constexpr DecodeAheadSystem kTable = {PhysicalMemory, ThreadStarting};
  static inline uint64_t memory_ = 0;
  static inline uint32_t failAt_ = 0;
  static inline std::atomic<uint32_t> starts_ = 0;
  static inline std::atomic<bool> failed_ = false;
  const DecodeAheadSystem* previous_;
};

}  // namespace qpatch::testing

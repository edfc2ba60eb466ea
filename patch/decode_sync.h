// PoolMutex and PoolSignal: the one lock and the wake-ups that the decoder
// threads share with the writer, used as std::mutex and
// std::condition_variable are (with std::unique_lock); the decoders'
// scheduling priority; and the machine's memory, which sizes their slots. On
// Windows an SRW lock and a condition variable, which wait inside the
// process: the pthreads emulation behind mingw's std::mutex waits on
// semaphores, which under Wine is a round trip to the wineserver at every
// contended lock and every wake. Elsewhere the standard ones, which wait on
// futexes already. Threading: any thread.
#pragma once

#include <cstdint>
#include <mutex>

#ifndef _WIN32
#include <condition_variable>
#endif

namespace qpatch {

#ifdef _WIN32
class PoolMutex {
 public:
  PoolMutex() = default;
  PoolMutex(const PoolMutex&) = delete;
  PoolMutex& operator=(const PoolMutex&) = delete;
  void lock();
  void unlock();
  void* native() { return &srw_; }

 private:
  void* srw_ = nullptr;  // an SRWLOCK: one pointer, all zero when free
};

class PoolSignal {
 public:
  PoolSignal() = default;
  PoolSignal(const PoolSignal&) = delete;
  PoolSignal& operator=(const PoolSignal&) = delete;
  template <typename Ready>
  void wait(std::unique_lock<PoolMutex>& lock, Ready ready) {
    while (!ready()) SleepOnce(lock);
  }
  void notify_one();
  void notify_all();

 private:
  void SleepOnce(std::unique_lock<PoolMutex>& lock);
  void* cv_ = nullptr;  // a CONDITION_VARIABLE: one pointer, all zero when new
};
#else
using PoolMutex = std::mutex;
using PoolSignal = std::condition_variable;
#endif

// The machine's physical memory in bytes; 0 when the system does not say.
uint64_t PhysicalMemoryBytes();

// Puts the calling decoder thread one step below the writer's priority, so
// that a core both want goes to the writer, whom every block waits for. Does
// nothing where the system refuses.
void LowerDecoderPriority();

}  // namespace qpatch

/*
 * Backs the pool's lock and wake-ups with Win32 calls on state kept in the header's void* members,
 * so the header needs no windows.h.
 */
#include <windows.h>

#include "patch/decode_sync.h"

namespace qpatch {

static_assert(sizeof(SRWLOCK) == sizeof(void*) && sizeof(CONDITION_VARIABLE) == sizeof(void*));

void PoolMutex::lock() { AcquireSRWLockExclusive(static_cast<SRWLOCK*>(native())); }

void PoolMutex::unlock() { ReleaseSRWLockExclusive(static_cast<SRWLOCK*>(native())); }

void PoolSignal::SleepOnce(std::unique_lock<PoolMutex>& lock) {
  // Releases the lock while asleep and holds it again on return; flags 0 means exclusive mode,
  // matching lock(). Wakes can be spurious, hence the loop in wait().
  SleepConditionVariableSRW(reinterpret_cast<CONDITION_VARIABLE*>(&cv_),
                            static_cast<SRWLOCK*>(lock.mutex()->native()), INFINITE, 0);
}

void PoolSignal::notify_one() { WakeConditionVariable(reinterpret_cast<CONDITION_VARIABLE*>(&cv_)); }

void PoolSignal::notify_all() { WakeAllConditionVariable(reinterpret_cast<CONDITION_VARIABLE*>(&cv_)); }

uint64_t PhysicalMemoryBytes() {
  MEMORYSTATUSEX status{};
  // The call fails unless this is set, and the resulting 0 would leave the pool no spare slots.
  status.dwLength = sizeof(status);
  return GlobalMemoryStatusEx(&status) ? status.ullTotalPhys : 0;
}

// Wine 8 keeps the priority to itself (the Unix thread's nice value stays);
// Windows schedules strictly by it.
void LowerDecoderPriority() { SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_BELOW_NORMAL); }

}  // namespace qpatch

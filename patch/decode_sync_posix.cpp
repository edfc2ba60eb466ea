#include "patch/decode_sync.h"

#include <unistd.h>

#ifdef __linux__
#include <sys/resource.h>

#include <cerrno>
#endif

namespace qpatch {

// Linux gives each thread a nice value of its own; one more than the
// writer's gives the writer about 55 % of a core they share. Raising it needs
// no privilege. Elsewhere the value is the process's, so it is left alone.
void LowerDecoderPriority() {
#ifdef __linux__
  const auto self = static_cast<id_t>(gettid());
  errno = 0;
  const int nice = getpriority(PRIO_PROCESS, self);
  if (errno == 0) setpriority(PRIO_PROCESS, self, nice + 1);
#endif
}

uint64_t PhysicalMemoryBytes() {
#if defined(_SC_PHYS_PAGES) && defined(_SC_PAGESIZE)
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long pageSize = sysconf(_SC_PAGESIZE);
  if (pages > 0 && pageSize > 0) return uint64_t(pages) * uint64_t(pageSize);
#endif
  return 0;
}

}  // namespace qpatch

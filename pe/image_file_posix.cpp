#include "pe/image_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qpatch::pe {

bool CheckImageFile(const std::filesystem::path& path, ChecksumState* state) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  if (fstat(fd, &st) != 0 || st.st_size <= 0) {
    close(fd);
    return false;
  }
  const auto size = static_cast<size_t>(st.st_size);
  void* view = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  close(fd);
  if (view == MAP_FAILED) return false;
  *state = CheckImageChecksum({static_cast<const uint8_t*>(view), size});
  munmap(view, size);
  return true;
}

}  // namespace qpatch::pe

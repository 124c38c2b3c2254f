#include "util/disk_sync.h"

#include <fcntl.h>
#include <unistd.h>

#include "kestrel_platform.h"

namespace util {

int sync_to_disk(int fd) {
#if KESTREL_HAVE_F_FULLFSYNC
  // Some file systems (network ones, FAT) do not take F_FULLFSYNC; fsync
  // is then the best they offer.
  if (::fcntl(fd, F_FULLFSYNC) == 0) return 0;
#endif
  return ::fsync(fd);
}

}  // namespace util

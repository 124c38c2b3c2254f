// One of the platform seam's files (see docs/platforms.md): Linux names a
// file system by the magic number statfs gives; macOS and the BSDs flag
// the local ones with MNT_LOCAL. Elsewhere nothing is refused.
#include "util/local_fs.h"

#include "kestrel_platform.h"

#if KESTREL_HAVE_STATFS_F_TYPE
#include <sys/vfs.h>
#elif KESTREL_HAVE_MNT_LOCAL
#include <sys/param.h>
#include <sys/mount.h>
#endif

#include <cstdint>

namespace util {

#if KESTREL_HAVE_STATFS_F_TYPE

namespace {

struct NetworkKind {
  std::uint32_t magic;
  const char* name;
};

// The magic numbers of linux/magic.h (and the out-of-tree Lustre and
// GPFS) for file systems served over a network.
constexpr NetworkKind kNetworkKinds[] = {
    {0x6969, "nfs"},          {0x517B, "smb"},         {0xFF534D42, "cifs"},
    {0xFE534D42, "smb2"},     {0x5346414F, "afs"},     {0x6B414653, "afs"},
    {0x73757245, "coda"},     {0x00C36400, "ceph"},    {0x01021997, "9p"},
    {0x0BD00BD0, "lustre"},   {0x47504653, "gpfs"},    {0x564C, "ncp"},
    {0x19830326, "orangefs"},
};

}  // namespace

std::optional<std::string> network_file_system(int fd) {
  struct statfs st;
  if (::fstatfs(fd, &st) != 0) return std::nullopt;
  const auto magic = static_cast<std::uint32_t>(st.f_type);
  for (const NetworkKind& kind : kNetworkKinds) {
    if (kind.magic == magic) return kind.name;
  }
  return std::nullopt;
}

#elif KESTREL_HAVE_MNT_LOCAL

std::optional<std::string> network_file_system(int fd) {
  struct statfs st;
  if (::fstatfs(fd, &st) != 0 || (st.f_flags & MNT_LOCAL) != 0) return std::nullopt;
  return std::string(st.f_fstypename);
}

#else

std::optional<std::string> network_file_system(int) { return std::nullopt; }

#endif

}  // namespace util

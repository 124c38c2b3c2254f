// Whether a directory lies on a file system of this machine's own. Files
// whose locks must hold and whose calls must return (a run's lock, a kept
// report) are refused on a network file system, where a lock may be
// emulated or lost with the server and any call may hang for as long as
// the server is away.
#pragma once

#include <optional>
#include <string>

namespace util {

// The kind of network file system the open directory `fd` lies on ("nfs",
// "smb", …), or nothing when it is local or the system cannot tell.
std::optional<std::string> network_file_system(int fd);

}  // namespace util

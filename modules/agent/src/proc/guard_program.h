// Where the dedicated guard program is: kestrel-agent-guard, installed in
// libexec beside this program's bin directory (or beside the binary itself,
// as in the build tree). Found from this program's own file, symlinks
// resolved, so a relocated tree (a tarball unpacked anywhere, a Homebrew
// keg) finds its own guard and never another installation's.
#pragma once

#include <optional>
#include <string>

namespace proc {

// The guard program's absolute path, when one is installed and executable;
// looked up once per process.
const std::optional<std::string>& guard_program();

// The absolute path of this program's own file, symlinks resolved; nullopt
// where the system cannot say (no /proc mounted, say).
std::optional<std::string> own_executable();

}  // namespace proc

// Turning a child's raw output into the text callers see.
#pragma once

#include <string>

namespace proc {

// Lossy UTF-8 (U+FFFD for every ill-formed sequence), trailing Unicode
// whitespace removed. Valid text, the usual case, is trimmed in place
// without a second copy, which matters for outputs of hundreds of MiB.
std::string decode_output(std::string raw);

}  // namespace proc

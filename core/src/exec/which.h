// The PATH lookup: which executable file a program name would start.
// Nothing is cached; every call looks at the file system again, so a
// program installed a moment ago is found.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace exec {

// The executable file `program` resolves to. A name holding a "/" is a
// path and is tested as is; a bare name is tried in each PATH directory in
// order (an empty entry means the current directory). "Executable" means a
// regular file with any execute bit set; the result is the path as formed
// (links are not resolved, relative paths stay relative).
std::optional<std::string> on_path(std::string_view program);

bool is_on_path(std::string_view program);

}  // namespace exec

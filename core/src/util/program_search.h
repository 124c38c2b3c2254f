// The one search for an external program. What `list` calls installed and
// what `run` and `work` start are both this search's answer, so the two can
// never disagree.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace util {

// The absolute path of the executable file `program` names: a name holding
// a "/" is that path itself; a bare name is looked for in the per-user and
// system bin directories agent CLIs are installed into (which a cron or
// launchd PATH often lacks), then in each PATH entry in order, then in
// /usr/bin. Only a regular file with an execute bit counts. Relative
// entries (an empty one is the current directory) are resolved against the
// current directory now, so the file found is the file a child started in
// another directory runs.
std::optional<std::string> find_program(std::string_view program);

// `path` made absolute against the current directory (unchanged when it
// already is, or when the current directory cannot be read).
std::string absolute_path(std::string_view path);

}  // namespace util

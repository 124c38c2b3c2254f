// Thin, non-failing views of the process environment and the file system.
// Every lookup answers "absent" instead of failing, which is what the
// fall-through rules of the callers want.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace util {

// The raw value of an environment variable, or nullopt when unset.
std::optional<std::string> env_raw(const char* name);
// The value only when set and not empty.
std::optional<std::string> env_nonempty(const char* name);
// The value only when set and valid UTF-8 (the "valid text" rule).
std::optional<std::string> env_text(const char* name);

// stat() following symbolic links.
bool path_exists(const std::string& path);
bool is_directory(const std::string& path);
bool is_regular_file(const std::string& path);
// Whether `path` names the file system's root directory, however spelled
// ("/", "//", "/.", a link to it).
bool is_file_system_root(const std::string& path);

// Everything readable from `fd` until end of input, or the errno of the
// first read that failed.
std::expected<std::string, int> read_all(int fd);

// Why read_file gave nothing back.
enum class FileRefusal {
  Missing,     // absent or not openable
  NotRegular,  // a FIFO, device, socket or directory: never read
  TooLarge,    // more than the caller's bound
  Failed,      // a read error part-way
};

// The whole file when it is a regular file of at most `max_bytes`. Only a
// regular file is read: a FIFO would block forever and a device may never
// end, so both are refused without a byte read (the open does not block).
std::expected<std::string, FileRefusal> read_file(const std::string& path,
                                                  std::size_t max_bytes);

// The entries of a PATH-style list, split on ":", empty entries kept (an
// empty entry means the current directory to execvp). An empty list has
// one empty entry.
std::vector<std::string_view> split_search_path(std::string_view list);

// Writes all of `data` to `fd`, retrying short writes and interrupts.
// False on the first real error.
bool write_all(int fd, std::string_view data);

// "a" + "/" + "b", without doubling a trailing slash of `a`.
std::string path_join(std::string_view a, std::string_view b);

// Whole milliseconds since `start` on the monotonic clock, rounded down.
std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point start);

// "message (os error N)", the way system errors are shown to users.
std::string os_error_text(int err);

}  // namespace util

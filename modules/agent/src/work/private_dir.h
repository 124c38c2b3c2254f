// A directory of this user's own, for the small files a run keeps on this
// node: the run locks and the kept reports. What such a file says decides
// what a run does (a kept report closes an item without running the
// engine), so nobody else may have put it there: the directory is created
// with mode 0700, refused when it is a symbolic link, belongs to another
// user or is open to other users (any group or other permission bit), and
// every file in it is opened relative to it without following a
// link, created exclusively (never truncating someone else's file) with
// mode 0600, and read only when it is a regular file of this user's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace work {

// FNV-1a over `parts` joined by NUL: a stable file name for any texts,
// whatever bytes they hold, as 16 hex digits. (Kept reports made by
// earlier versions are found under the same names.)
std::string stable_hash(std::initializer_list<std::string_view> parts);

class PrivateDir {
 public:
  // Opens `path`, creating it (and any missing parent, each with mode
  // 0700) when it does not exist. The error is a whole sentence naming the
  // path.
  static std::expected<PrivateDir, std::string> open(const std::string& path);
  // open(), refused on a network file system (see util/local_fs.h): for
  // files whose locks must hold and whose calls must return.
  static std::expected<PrivateDir, std::string> open_local(const std::string& path);
  // The same as open() without creating anything: nothing when `path` is
  // absent.
  static std::expected<std::optional<PrivateDir>, std::string> open_existing(
      const std::string& path);

  PrivateDir(PrivateDir&& other) noexcept;
  PrivateDir& operator=(PrivateDir&& other) noexcept;
  PrivateDir(const PrivateDir&) = delete;
  PrivateDir& operator=(const PrivateDir&) = delete;
  ~PrivateDir();

  const std::string& path() const { return path_; }
  int fd() const { return fd_; }

  // Puts `content` in place as `name`, whole or not at all and on disk
  // before this returns: written to a new temporary file, synced, renamed
  // over `name`, and the directory synced. The error is a whole sentence.
  std::expected<void, std::string> write(std::string_view name, std::string_view content) const;

  // The content of `name`: nothing when it is absent; an error when it is
  // not a regular file of this user's (a link, a FIFO, another user's) or
  // larger than `max_bytes`.
  std::expected<std::optional<std::string>, std::string> read(std::string_view name,
                                                              std::size_t max_bytes) const;

  // Removes `name` (absent is fine) and syncs the directory, so a removal
  // that was relied on survives a power cut.
  void remove(std::string_view name) const;

  // The names in the directory ending in `suffix`, temporary files of
  // write() left out, in no particular order.
  std::vector<std::string> names_ending(std::string_view suffix) const;

  // Which file `name` is now (its inode), or nothing when absent: write()
  // puts a new file in place, so a reader that must not remove a newer
  // version than the one it read compares this before and after.
  std::optional<std::uint64_t> file_id(std::string_view name) const;

 private:
  PrivateDir(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}

  std::string path_;
  int fd_ = -1;
};

}  // namespace work

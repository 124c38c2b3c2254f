// Project keys back to directories. A key is a path whose "/", ".", "_",
// " " and "-" were all flattened into "-"; the decoder searches the file
// system for the reading that exists.
#include <sys/stat.h>

#include <deque>
#include <set>
#include <tuple>

#include "kestrel_platform.h"
#include "ledger/work.h"
#include "util/sys.h"
#include "util/text.h"

namespace ledger {
namespace {

constexpr std::size_t kMaxTokensPerComponent = 6;
constexpr std::string_view kSeparators[] = {"-", ".", "_", " "};

// Only real names are looked up. Empty, "." and ".." candidates still grow
// into longer names (that is how ".hidden" is found from an empty token),
// but they never stand for a directory themselves: "." and ".." exist
// everywhere, and letting a crafted key walk them would make the search
// explode and leave the tree it is meant to stay in.
bool names_a_directory_entry(const std::string& candidate) {
  return !candidate.empty() && candidate != "." && candidate != ".." &&
         candidate.find('/') == std::string::npos;
}

std::vector<std::string> split_keep_empty(std::string_view text, char sep) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    std::size_t at = text.find(sep, start);
    if (at == std::string_view::npos) {
      parts.emplace_back(text.substr(start));
      return parts;
    }
    parts.emplace_back(text.substr(start, at - start));
    start = at + 1;
  }
}

// Directories already searched without success, by identity and by the
// index of the first token left. Links can reach one directory under many
// names ("a -> ." and "a-a -> ." make every split of "a-a-a-…" a path), so
// the identity is the file's, not the path's; the same directory with the
// same tokens left can only fail again, which keeps the search polynomial
// in the number of tokens while its answer stays the same.
struct DeadEnds {
  std::set<std::tuple<dev_t, ino_t, std::size_t>> seen;

  // True the first time; false when this directory was already searched
  // from this token.
  bool first_visit(const std::string& dir, std::size_t next) {
    struct stat st;
    if (::stat(dir.c_str(), &st) != 0) return true;
    return seen.emplace(st.st_dev, st.st_ino, next).second;
  }
};

std::optional<std::string> search(const std::string& base, std::span<const std::string> tokens,
                                  std::size_t first, DeadEnds& dead_ends) {
  if (first == tokens.size()) return base;
  if (!dead_ends.first_visit(base, first)) return std::nullopt;
  struct Candidate {
    std::string text;
    std::size_t next;  // index of the first token not yet used
  };
  // Breadth-first over the names of this one component (shorter first),
  // depth-first into the first one that leads to a full path.
  std::deque<Candidate> queue;
  queue.push_back({tokens[first], first + 1});
  while (!queue.empty()) {
    Candidate candidate = std::move(queue.front());
    queue.pop_front();
    if (names_a_directory_entry(candidate.text)) {
      std::string dir = util::path_join(base, candidate.text);
      if (util::is_directory(dir)) {
        if (auto found = search(dir, tokens, candidate.next, dead_ends)) return found;
      }
    }
    if (candidate.next < tokens.size() && candidate.next - first < kMaxTokensPerComponent) {
      for (std::string_view sep : kSeparators) {
        queue.push_back({candidate.text + std::string(sep) + tokens[candidate.next],
                         candidate.next + 1});
      }
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> resolve_toks(const std::string& base,
                                        std::span<const std::string> tokens) {
  DeadEnds dead_ends;
  return search(base, tokens, 0, dead_ends);
}

std::string project_dir(std::string_view project_key) {
  if (project_key.starts_with('/')) return std::string(project_key);
  std::string_view rest = project_key;
  if (rest.starts_with('-')) rest.remove_prefix(1);
  std::vector<std::string> tokens = split_keep_empty(rest, '-');

  // Where /home is an automount point (macOS), touching it can hang for
  // seconds, and project keys under it are never real directories there.
  const bool search = !(KESTREL_HOME_IS_AUTOMOUNT && tokens.front() == "home");
  if (search) {
    if (auto found = resolve_toks("/", tokens)) return util::utf8_lossy(*found);
  }
  return util::utf8_lossy(util::path_join("/", util::join(tokens, "/")));
}

}  // namespace ledger

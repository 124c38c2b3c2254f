// A JSON document read into a small tree that remembers where each value
// ended in the text, so that the registry reader can say where a file went
// wrong the way users expect ("at line 3 column 17"). nlohmann/json does
// the reading; this only keeps the positions it would otherwise drop.
//
// When reading stops early (a syntax error, or nesting too deep), the tree
// holds everything read up to that point and the containers that were
// still open are marked incomplete, so a typed reader can report an
// earlier problem first, as a streaming reader would.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace registry::json {

struct Member;

struct Node {
  enum class Kind { Null, Bool, Signed, Unsigned, Float, String, Array, Object };

  Kind kind = Kind::Null;
  bool boolean = false;
  std::int64_t signed_value = 0;     // Signed: always negative
  std::uint64_t unsigned_value = 0;  // Unsigned
  double float_value = 0;            // Float
  std::string text;                  // String: the value; Float: the number as written
  std::vector<Node> items;           // Array
  std::vector<Member> members;       // Object, in document order
  std::size_t start = 0;   // byte offset just past the value's first token
  std::size_t end = 0;     // byte offset just past the value's last token
  bool complete = true;    // false when reading stopped inside this value
};

struct Member {
  std::string key;
  std::size_t key_end = 0;      // byte offset just past the key's closing quote
  std::optional<Node> value;    // absent when reading stopped after the key
};

// Why and where reading stopped before the end of the document.
struct Stop {
  std::string message;  // serde-style: "expected `,` or `}`", "EOF while parsing a list"
  std::size_t at = 0;   // byte offset where reading stopped
};

struct Tree {
  std::optional<Node> root;  // absent when not even a first value was read
  std::optional<Stop> stop;  // absent when the whole text was one valid value
};

// Containers nested deeper than this stop the reading, which keeps the
// tree (and everything that walks it) shallow whatever the input.
inline constexpr std::size_t kMaxDepth = 128;

Tree read_tree(std::string_view text);

// 1-based line and column of a byte offset; the column counts characters.
struct LineColumn {
  std::size_t line;
  std::size_t column;
};
LineColumn line_column(std::string_view text, std::size_t offset);

}  // namespace registry::json

// A JSON document read into a small tree that remembers where each value
// ended in the text, so that the registry reader can say where a file went
// wrong the way users expect ("at line 3 column 17"). nlohmann/json does
// the reading; this only keeps the positions it would otherwise drop.
//
// When reading stops early (a syntax error, or nesting too deep), the tree
// holds everything read up to that point and the containers that were
// still open are marked incomplete, so a typed reader can report an
// earlier problem first, as a streaming reader would.
//
// All nodes live in one vector, linked by index, which keeps reading a
// large file to a handful of allocations.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace registry::json {

inline constexpr std::uint32_t kNoNode = UINT32_MAX;

struct Node {
  // Absent: an object member whose key was read but not its value.
  enum class Kind { Absent, Null, Bool, Signed, Unsigned, Float, String, Array, Object };

  Kind kind = Kind::Absent;
  bool boolean = false;
  bool complete = true;              // false when reading stopped inside this value
  std::int64_t signed_value = 0;     // Signed: always negative
  std::uint64_t unsigned_value = 0;  // Unsigned
  double float_value = 0;            // Float
  std::string text;                  // String: the value; Float: the number as written
  std::string key;                   // a member of an object: its key
  std::size_t key_end = 0;           // byte offset just past the key's closing quote
  std::size_t start = 0;  // byte offset just past the value's first token
  std::size_t end = 0;    // byte offset just past the value's last token
  std::uint32_t first_child = kNoNode;
  std::uint32_t next_sibling = kNoNode;
  std::uint32_t child_count = 0;
};

// Why and where reading stopped before the end of the document.
struct Stop {
  std::string message;  // serde-style: "expected `,` or `}`", "EOF while parsing a list"
  std::size_t at = 0;   // byte offset where reading stopped
};

struct Tree {
  std::vector<Node> nodes;   // nodes[0] is the document's value, when there is one
  std::optional<Stop> stop;  // absent when the whole text was one valid value

  // The children of an array or object, in document order:
  //   for (Node& item : tree.children(node)) ...
  class Children;
  Children children(const Node& parent);
};

class Tree::Children {
 public:
  class iterator {
   public:
    iterator(std::vector<Node>* nodes, std::uint32_t at) : nodes_(nodes), at_(at) {}
    Node& operator*() const { return (*nodes_)[at_]; }
    iterator& operator++() {
      at_ = (*nodes_)[at_].next_sibling;
      return *this;
    }
    bool operator==(const iterator& other) const { return at_ == other.at_; }

   private:
    std::vector<Node>* nodes_;
    std::uint32_t at_;
  };

  Children(std::vector<Node>* nodes, std::uint32_t first) : nodes_(nodes), first_(first) {}
  iterator begin() const { return {nodes_, first_}; }
  iterator end() const { return {nodes_, kNoNode}; }

 private:
  std::vector<Node>* nodes_;
  std::uint32_t first_;
};

inline Tree::Children Tree::children(const Node& parent) {
  return Children(&nodes, parent.first_child);
}

// Containers nested deeper than this stop the reading, as serde_json does.
inline constexpr std::size_t kMaxDepth = 128;

Tree read_tree(std::string_view text);

// 1-based line and column of a byte offset; the column counts characters.
struct LineColumn {
  std::size_t line;
  std::size_t column;
};
LineColumn line_column(std::string_view text, std::size_t offset);

}  // namespace registry::json

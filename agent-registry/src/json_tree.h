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
// All nodes live in one store of fixed blocks, linked by index, which keeps
// reading a large file to a handful of allocations and never copies nodes
// as the store grows. Given the shape the typed reader
// will ask for, the tree keeps only values it can use: members it ignores,
// array items past a record's last field and the contents of a container
// where a scalar belongs are read for their syntax and dropped, so a file's
// size costs time but not memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace registry::json {

struct ShapeField;

// What the typed reader does with a value.
struct Shape {
  enum class Kind {
    Scalar,  // a string, number, boolean or null: a container here is only a type error
    List,    // an array of `item`
    Map,     // an object whose every member is an `item`
    Record,  // `fields`, by name in an object or by position in an array
  };
  Kind kind = Kind::Scalar;
  const Shape* item = nullptr;
  std::span<const ShapeField> fields;
};

struct ShapeField {
  std::string_view name;
  const Shape* shape;
};

inline constexpr std::uint32_t kNoNode = UINT32_MAX;

// Positions are byte offsets held in 32 bits: registry files are bounded
// far below 4 GiB (see registry::kMaxFileBytes), and a node is kept for
// every value read, so its size is what a large file costs.
struct Node {
  // Absent: an object member whose key was read but not its value.
  enum class Kind : std::uint8_t { Absent, Null, Bool, Signed, Unsigned, Float, String, Array, Object };

  Kind kind = Kind::Absent;
  bool boolean = false;
  bool complete = true;              // false when reading stopped inside this value
  std::uint32_t key_end = 0;         // a member of an object: just past its key's closing quote
  std::uint32_t start = 0;           // just past the value's first token
  std::uint32_t end = 0;             // just past the value's last token
  std::uint32_t first_child = kNoNode;
  std::uint32_t next_sibling = kNoNode;
  std::uint32_t child_count = 0;
  union {
    std::int64_t signed_value;    // Signed: always negative
    std::uint64_t unsigned_value;  // Unsigned
    double float_value = 0;        // Float
  };
  std::string_view text;  // String: the value; Float: the number as written
  std::string_view key;   // a member of an object: its key
};

// Holds the texts the nodes point at, in blocks that never move.
class TextStore {
 public:
  std::string_view keep(std::string_view text);

 private:
  std::vector<std::unique_ptr<char[]>> blocks_;
  char* free_ = nullptr;
  std::size_t left_ = 0;
};

// Why and where reading stopped before the end of the document.
struct Stop {
  std::string message;  // serde-style: "expected `,` or `}`", "EOF while parsing a list"
  std::size_t at = 0;   // byte offset where reading stopped
};

// Nodes by index, in blocks that never move.
class NodeStore {
 public:
  Node& operator[](std::uint32_t i) { return blocks_[i >> kShift][i & kMask]; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  Node& emplace_back() {
    if ((size_ & kMask) == 0) blocks_.push_back(std::make_unique<Node[]>(kBlock));
    return (*this)[static_cast<std::uint32_t>(size_++)];
  }

 private:
  static constexpr unsigned kShift = 12;
  static constexpr std::size_t kBlock = std::size_t{1} << kShift;
  static constexpr std::size_t kMask = kBlock - 1;
  std::vector<std::unique_ptr<Node[]>> blocks_;
  std::size_t size_ = 0;
};

struct Tree {
  NodeStore nodes;   // nodes[0] is the document's value, when there is one
  std::optional<Stop> stop;  // absent when the whole text was one valid value
  TextStore texts;           // what the nodes' texts and keys point at

  // The children of an array or object, in document order:
  //   for (Node& item : tree.children(node)) ...
  class Children;
  Children children(const Node& parent);
};

class Tree::Children {
 public:
  class iterator {
   public:
    iterator(NodeStore* nodes, std::uint32_t at) : nodes_(nodes), at_(at) {}
    Node& operator*() const { return (*nodes_)[at_]; }
    iterator& operator++() {
      at_ = (*nodes_)[at_].next_sibling;
      return *this;
    }
    bool operator==(const iterator& other) const { return at_ == other.at_; }

   private:
    NodeStore* nodes_;
    std::uint32_t at_;
  };

  Children(NodeStore* nodes, std::uint32_t first) : nodes_(nodes), first_(first) {}
  iterator begin() const { return {nodes_, first_}; }
  iterator end() const { return {nodes_, kNoNode}; }

 private:
  NodeStore* nodes_;
  std::uint32_t first_;
};

inline Tree::Children Tree::children(const Node& parent) {
  return Children(&nodes, parent.first_child);
}

// Containers nested deeper than this stop the reading, as serde_json does.
inline constexpr std::size_t kMaxDepth = 128;

// Reads `text`, keeping what `shape` can use (everything when null).
Tree read_tree(std::string_view text, const Shape* shape = nullptr);

// 1-based line and column of a byte offset; the column counts characters.
struct LineColumn {
  std::size_t line;
  std::size_t column;
};
LineColumn line_column(std::string_view text, std::size_t offset);

}  // namespace registry::json

#include "json_tree.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <nlohmann/json.hpp>

#include "util/text.h"

namespace registry::json {

namespace {

// SAX events carry no position, so the text is handed to nlohmann through
// an iterator that records how many bytes it has taken. When an event
// arrives the lexer has just finished that event's token; only after a
// number has it looked one byte further (unless the text ended there).
class CountingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  CountingIterator(const char* base, const char* at, std::size_t* taken)
      : base_(base), at_(at), taken_(taken) {}

  reference operator*() const { return *at_; }
  CountingIterator& operator++() {
    ++at_;
    *taken_ = static_cast<std::size_t>(at_ - base_);
    return *this;
  }
  CountingIterator operator++(int) {
    CountingIterator before = *this;
    ++*this;
    return before;
  }
  bool operator==(const CountingIterator& other) const { return at_ == other.at_; }

 private:
  const char* base_;
  const char* at_;
  std::size_t* taken_;
};

bool continues_number(char c) {
  return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

std::string noun_for(std::string_view context) {
  if (context == "array") return "a list";
  if (context == "value") return "a value";
  return "an object";
}

// Turns nlohmann's diagnostic into the short serde-style wording the
// registry's messages use everywhere else; the position is added later.
std::string syntax_message(std::string_view what, bool reached_end) {
  if (what.find("number overflow") != std::string_view::npos) return "number out of range";
  const std::size_t context_at = what.find("while parsing ");
  const std::size_t dash = what.find(" - ", context_at);
  if (context_at == std::string_view::npos || dash == std::string_view::npos) {
    return "invalid JSON";
  }
  const std::string_view context = what.substr(context_at + 14, dash - context_at - 14);
  const std::string_view detail = what.substr(dash + 3);

  if (util::starts_with(detail, "unexpected ")) {
    if (reached_end) return "EOF while parsing " + noun_for(context);
    if (context == "object key") return "key must be a string";
    if (context == "object separator") return "expected `:`";
    if (context == "object") return "expected `,` or `}`";
    if (context == "array") return "expected `,` or `]`";
    return "expected value";
  }
  // The lexer rejected a token.
  const bool in_string = util::starts_with(detail, "invalid string");
  if (reached_end) return in_string ? "EOF while parsing a string" : "EOF while parsing a value";
  if (util::starts_with(detail, "invalid string: control character")) {
    return "control character (\\u0000-\\u001F) found while parsing a string";
  }
  if (util::starts_with(detail, "invalid string: ill-formed UTF-8")) {
    return "invalid UTF-8 in a string";
  }
  if (util::starts_with(detail, "invalid string: surrogate")) return "invalid unicode code point";
  if (in_string) return "invalid escape";
  if (util::starts_with(detail, "invalid number")) return "invalid number";
  return "expected value";
}

// Whether a value is kept, and with what shape (null: everything kept).
struct Admit {
  bool keep;
  const Shape* shape;
};

// The shape of a child of a container of `kind` shaped `parent`, by its
// key (objects) or its position (arrays).
Admit child_of(const Shape* parent, Node::Kind kind, std::string_view key, std::size_t index) {
  if (parent == nullptr) return {true, nullptr};
  const bool object = kind == Node::Kind::Object;
  switch (parent->kind) {
    case Shape::Kind::Record:
      if (object) {
        for (const ShapeField& f : parent->fields) {
          if (f.name == key) return {true, f.shape};
        }
        return {false, nullptr};
      }
      if (index < parent->fields.size()) return {true, parent->fields[index].shape};
      return {false, nullptr};
    case Shape::Kind::List:
      return {!object, parent->item};
    case Shape::Kind::Map:
      return {object, parent->item};
    case Shape::Kind::Scalar:
      break;
  }
  return {false, nullptr};
}

class TreeBuilder {
 public:
  TreeBuilder(std::string_view text, const std::size_t& taken, const Shape* shape)
      : text_(text), taken_(taken), shape_(shape) {
  }

  bool null() { return add(Node::Kind::Null, taken_); }
  bool boolean(bool value) {
    if (Node* n = add_node(Node::Kind::Bool, taken_)) n->boolean = value;
    return true;
  }
  bool number_integer(std::int64_t value) {
    if (Node* n = add_node(Node::Kind::Signed, number_end())) n->signed_value = value;
    return true;
  }
  bool number_unsigned(std::uint64_t value) {
    if (Node* n = add_node(Node::Kind::Unsigned, number_end())) n->unsigned_value = value;
    return true;
  }
  bool number_float(double value, const std::string& written) {
    if (Node* n = add_node(Node::Kind::Float, number_end())) {
      n->float_value = value;
      n->text = tree_.texts.keep(written);
    }
    return true;
  }
  bool string(std::string& value) {
    if (Node* n = add_node(Node::Kind::String, taken_)) n->text = tree_.texts.keep(value);
    return true;
  }
  bool binary(nlohmann::json::binary_t&) { return true; }  // JSON text has no binary values

  bool start_object(std::size_t) { return open(Node::Kind::Object); }
  // The member's node is made here and filled by the value that follows;
  // a member the reader ignores gets no node, and its value is dropped.
  bool key(std::string& name) {
    if (dropping_ > 0) return true;
    Open& parent = open_.back();
    const Admit admit = child_of(parent.shape, Node::Kind::Object, name, 0);
    if (!admit.keep) {
      drop_next_ = true;
      return true;
    }
    parent.member_shape = admit.shape;
    Node& member = tree_.nodes[append_child()];
    member.key = tree_.texts.keep(name);
    member.key_end = position();
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(Node::Kind::Array); }
  bool end_array() { return close(); }

  bool parse_error(std::size_t position, const std::string&,
                   const nlohmann::detail::exception& error) {
    // Once the document's value has closed, anything but whitespace after
    // it is the problem, whatever token it happens to start.
    const bool after_value = !tree_.nodes.empty() && open_.empty();
    const bool reached_end = position > text_.size();
    tree_.stop = Stop{after_value ? "trailing characters" : syntax_message(error.what(), reached_end),
                      position};
    // A well-formed token in the wrong place has been read whole; point at
    // its first character, where the reader's expectation was broken.
    const bool misplaced_token =
        std::string_view(error.what()).find(" - unexpected ") != std::string_view::npos;
    if (misplaced_token && !reached_end) tree_.stop->at = token_start(position) + 1;
    return false;
  }

  Tree finish() && { return std::move(tree_); }

 private:
  struct Open {
    std::uint32_t node;
    const Shape* shape;
    std::uint32_t last_child = kNoNode;
    const Shape* member_shape = nullptr;  // of the member whose key was just read
  };

  // Links a new node as the last child of the innermost open container.
  std::uint32_t append_child() {
    const auto index = static_cast<std::uint32_t>(tree_.nodes.size());
    tree_.nodes.emplace_back();
    Open& parent = open_.back();
    if (parent.last_child == kNoNode) {
      tree_.nodes[parent.node].first_child = index;
    } else {
      tree_.nodes[parent.last_child].next_sibling = index;
    }
    parent.last_child = index;
    ++tree_.nodes[parent.node].child_count;
    return index;
  }

  // Whether the value that starts now is kept, and its shape. A dropped
  // array item is still counted: a record's array form is checked for its
  // length.
  Admit admit_value() {
    if (dropping_ > 0) return {false, nullptr};
    if (drop_next_) {
      drop_next_ = false;
      return {false, nullptr};
    }
    if (open_.empty()) return {true, shape_};
    Open& parent = open_.back();
    Node& container = tree_.nodes[parent.node];
    if (container.kind == Node::Kind::Object) return {true, parent.member_shape};
    const Admit admit = child_of(parent.shape, Node::Kind::Array, {}, container.child_count);
    if (!admit.keep) ++container.child_count;
    return admit;
  }

  // Where the next kept value belongs: the document, a new array item, or
  // the member whose key was just read.
  std::uint32_t slot() {
    if (open_.empty()) {
      tree_.nodes.emplace_back();
      return static_cast<std::uint32_t>(tree_.nodes.size() - 1);
    }
    const Open& parent = open_.back();
    if (tree_.nodes[parent.node].kind == Node::Kind::Array) return append_child();
    return parent.last_child;
  }

  // The node of a scalar value, or null when the value is dropped.
  Node* add_node(Node::Kind kind, std::size_t end) {
    if (!admit_value().keep) return nullptr;
    Node& n = tree_.nodes[slot()];
    n.kind = kind;
    n.start = n.end = static_cast<std::uint32_t>(end);
    return &n;
  }
  bool add(Node::Kind kind, std::size_t end) {
    add_node(kind, end);
    return true;
  }

  std::uint32_t position() const { return static_cast<std::uint32_t>(taken_); }

  // A JSON number ends with a digit, so a last byte taken that is not one
  // was the lexer's look past the number.
  std::size_t number_end() const {
    std::size_t at = taken_;
    if (at > 0 && !(text_[at - 1] >= '0' && text_[at - 1] <= '9')) --at;
    return at;
  }

  // Where the token ending at `end` began. nlohmann does not say, but a
  // token that was read whole is a string, a number, a literal word or a
  // single punctuation character, and each can be walked back over.
  std::size_t token_start(std::size_t end) const {
    if (end == 0 || end > text_.size()) return end;
    std::size_t i = end - 1;
    if (text_[i] == '"') {
      while (i > 0) {
        --i;
        if (text_[i] != '"') continue;
        std::size_t backslashes = 0;
        while (backslashes < i && text_[i - 1 - backslashes] == '\\') ++backslashes;
        if (backslashes % 2 == 0) break;
      }
    } else if (continues_number(text_[i]) || (text_[i] >= 'a' && text_[i] <= 'z')) {
      while (i > 0 && (continues_number(text_[i - 1]) ||
                       (text_[i - 1] >= 'a' && text_[i - 1] <= 'z'))) {
        --i;
      }
    }
    return i;
  }

  // A container stays incomplete until its closing bracket arrives, so one
  // left open by an early stop is already marked as such.
  // A dropped container still counts towards the nesting limit.
  bool open(Node::Kind kind) {
    const Admit admit = admit_value();
    if (!admit.keep) {
      if (open_.size() + dropping_ >= kMaxDepth) {
        tree_.stop = Stop{"recursion limit exceeded", taken_};
        return false;
      }
      ++dropping_;
      return true;
    }
    const std::uint32_t index = slot();
    Node& n = tree_.nodes[index];
    n.kind = kind;
    n.start = n.end = position();
    n.complete = false;
    if (open_.size() >= kMaxDepth) {
      tree_.stop = Stop{"recursion limit exceeded", taken_};
      return false;
    }
    open_.push_back(Open{index, admit.shape});
    return true;
  }
  bool close() {
    if (dropping_ > 0) {
      --dropping_;
      return true;
    }
    Node& n = tree_.nodes[open_.back().node];
    n.end = position();
    n.complete = true;
    open_.pop_back();
    return true;
  }

  std::string_view text_;
  const std::size_t& taken_;
  const Shape* shape_;  // of the document; null keeps everything
  Tree tree_;
  std::vector<Open> open_;   // open containers that are kept, outermost first
  std::size_t dropping_ = 0;  // depth inside a dropped container
  bool drop_next_ = false;    // the value after an ignored key is dropped
};

}  // namespace

std::string_view TextStore::keep(std::string_view text) {
  if (text.empty()) return {};
  constexpr std::size_t kBlock = 64 * 1024;
  if (text.size() > left_) {
    // A long text gets a block of its own, so the current one stays in use.
    const std::size_t size = std::max(kBlock, text.size());
    blocks_.push_back(std::make_unique_for_overwrite<char[]>(size));
    if (size > kBlock) {
      std::memcpy(blocks_.back().get(), text.data(), text.size());
      return {blocks_.back().get(), text.size()};
    }
    free_ = blocks_.back().get();
    left_ = size;
  }
  std::memcpy(free_, text.data(), text.size());
  const std::string_view kept(free_, text.size());
  free_ += text.size();
  left_ -= text.size();
  return kept;
}

Tree read_tree(std::string_view text, const Shape* shape) {
  std::size_t taken = 0;
  TreeBuilder builder(text, taken, shape);
  const char* base = text.data();
  nlohmann::json::sax_parse(CountingIterator(base, base, &taken),
                            CountingIterator(base, base + text.size(), &taken), &builder);
  return std::move(builder).finish();
}

LineColumn line_column(std::string_view text, std::size_t offset) {
  const std::string_view before = text.substr(0, std::min(offset, text.size()));
  const std::size_t last_newline = before.rfind('\n');
  const std::size_t line_start = last_newline == std::string_view::npos ? 0 : last_newline + 1;
  const auto newlines = static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
  return {1 + newlines, util::char_count(before.substr(line_start))};
}

}  // namespace registry::json

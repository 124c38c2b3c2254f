// The registry's JSON format: reading a file's text into records with
// serde-style messages and positions, and writing records back out.
//
// The typed reading is table-driven: each record lists its fields (name,
// whether required, how to read and write the value), and one routine reads
// any record in either of its two forms, an object of named fields or an
// array of field values in table order. Writing walks the same tables.
#include <array>
#include <concepts>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <type_traits>

#include "enum_texts.h"
#include "json_tree.h"
#include "registry.h"
#include "util/text.h"

namespace registry {

namespace {

using json::Node;

struct Fault {
  std::string message;
  std::size_t at;  // byte offset where reading stopped
};
// Absent when the value was read.
using Problem = std::optional<Fault>;

// The reader stopped inside this value (a syntax error further on); the
// tree's own reason replaces this marker at the top.
constexpr std::size_t kStopped = std::numeric_limits<std::size_t>::max();
Problem stopped() { return Fault{"", kStopped}; }

// Texts from the file are echoed in messages that end up on a terminal.
using util::shown;

std::string describe(const Node& n) {
  switch (n.kind) {
    case Node::Kind::Absent:
      return "nothing";
    case Node::Kind::Null:
      return "null";
    case Node::Kind::Bool:
      return n.boolean ? "boolean `true`" : "boolean `false`";
    case Node::Kind::Signed:
      return "integer `" + std::to_string(n.signed_value) + "`";
    case Node::Kind::Unsigned:
      return "integer `" + std::to_string(n.unsigned_value) + "`";
    case Node::Kind::Float:
      return "floating point `" + shown(n.text) + "`";
    case Node::Kind::String:
      return "string \"" + shown(n.text) + "\"";
    case Node::Kind::Array:
      return "sequence";
    case Node::Kind::Object:
      return "map";
  }
  return "value";
}

// A wrong kind of container is reported where it opened, before its
// contents are looked at; a wrong scalar where it ended.
Problem invalid_type(const Node& n, std::string_view expected) {
  return Fault{"invalid type: " + describe(n) + ", expected " + std::string(expected), n.start};
}

Problem invalid_value(const Node& n, std::string_view expected) {
  return Fault{"invalid value: " + describe(n) + ", expected " + std::string(expected), n.end};
}

Problem duplicate(const Node& member) {
  return Fault{"duplicate field `" + shown(member.key) + "`", member.key_end};
}

template <class Record>
struct Schema;  // name and field table of each record, below

template <class Record>
concept HasSchema = requires { Schema<Record>::fields; };

// Reads one JSON value into a C++ value of the matching type.
class Decode {
 public:
  explicit Decode(json::Tree& tree) : tree_(tree) {}

  Problem into(Node& n, std::string& out) {
    if (n.kind != Node::Kind::String) return invalid_type(n, "a string");
    out = std::string(n.text);
    return {};
  }

  Problem into(const Node& n, bool& out) {
    if (n.kind != Node::Kind::Bool) return invalid_type(n, "a boolean");
    out = n.boolean;
    return {};
  }

  Problem into(const Node& n, std::optional<std::uint32_t>& out) {
    switch (n.kind) {
      case Node::Kind::Null:
        out.reset();
        return {};
      case Node::Kind::Unsigned:
        if (n.unsigned_value > std::numeric_limits<std::uint32_t>::max()) {
          return invalid_value(n, "u32");
        }
        out = static_cast<std::uint32_t>(n.unsigned_value);
        return {};
      case Node::Kind::Signed:
        return invalid_value(n, "u32");
      default:
        return invalid_type(n, "u32");
    }
  }

  Problem into(const Node& n, std::optional<double>& out) {
    switch (n.kind) {
      case Node::Kind::Null:
        out.reset();
        return {};
      case Node::Kind::Unsigned:
        out = static_cast<double>(n.unsigned_value);
        return {};
      case Node::Kind::Signed:
        out = static_cast<double>(n.signed_value);
        return {};
      case Node::Kind::Float:
        out = n.float_value;
        return {};
      default:
        return invalid_type(n, "f64");
    }
  }

  template <class E>
    requires std::is_enum_v<E>
  Problem into(const Node& n, E& out) {
    using Texts = detail::EnumTexts<E>;
    if (n.kind != Node::Kind::String) {
      return invalid_type(n, "enum " + std::string(Texts::type_name));
    }
    if (const auto value = detail::from_json_text<E>(n.text)) {
      out = *value;
      return {};
    }
    std::string choices;
    for (const std::string_view text : Texts::texts) {
      choices += choices.empty() ? "one of `" : ", `";
      choices += text;
      choices += '`';
    }
    return Fault{"unknown variant `" + shown(n.text) + "`, expected " + choices, n.end};
  }

  template <class T>
  Problem into(Node& n, std::vector<T>& out) {
    if (n.kind != Node::Kind::Array) return invalid_type(n, "a sequence");
    out.clear();
    out.reserve(n.child_count);
    for (Node& item : tree_.children(n)) {
      T value{};
      if (auto problem = into(item, value)) return problem;
      out.push_back(std::move(value));
    }
    if (!n.complete) return stopped();
    return {};
  }

  Problem into(Node& n, std::map<std::string, std::string>& out) {
    if (n.kind != Node::Kind::Object) return invalid_type(n, "a map");
    out.clear();
    for (Node& member : tree_.children(n)) {
      std::string key(member.key);
      if (out.contains(key)) return duplicate(member);
      if (member.kind == Node::Kind::Absent) return stopped();
      std::string value;
      if (auto problem = into(member, value)) return problem;
      out.emplace(std::move(key), std::move(value));
    }
    if (!n.complete) return stopped();
    return {};
  }

  template <HasSchema Record>
  Problem into(Node& n, Record& out) {
    if (n.kind == Node::Kind::Object) return from_object(n, out);
    if (n.kind == Node::Kind::Array) return from_array(n, out);
    return invalid_type(n, "struct " + std::string(Schema<Record>::name));
  }

 private:
  template <class Record>
  Problem from_object(Node& n, Record& out) {
    constexpr auto& fields = Schema<Record>::fields;
    std::array<bool, fields.size()> seen{};
    for (Node& member : tree_.children(n)) {
      std::size_t f = 0;
      while (f < fields.size() && fields[f].name != member.key) ++f;
      if (f == fields.size()) {  // not ours: skipped, though it must still be well formed
        if (member.kind == Node::Kind::Absent || !member.complete) return stopped();
        continue;
      }
      if (seen[f]) return duplicate(member);
      seen[f] = true;
      if (member.kind == Node::Kind::Absent) return stopped();
      if (auto problem = fields[f].read(*this, member, out)) return problem;
    }
    if (!n.complete) return stopped();
    for (std::size_t f = 0; f < fields.size(); ++f) {
      if (fields[f].required && !seen[f]) {
        return Fault{"missing field `" + std::string(fields[f].name) + "`", n.end};
      }
    }
    return {};
  }

  template <class Record>
  Problem from_array(Node& n, Record& out) {
    constexpr auto& fields = Schema<Record>::fields;
    const std::size_t given = std::min<std::size_t>(n.child_count, fields.size());
    std::size_t position = 0;
    for (Node& item : tree_.children(n)) {
      if (position == given) break;
      if (auto problem = fields[position++].read(*this, item, out)) return problem;
    }
    if (!n.complete) return stopped();
    if (n.child_count > fields.size()) return invalid_length<Record>(n.child_count, n);
    for (std::size_t f = given; f < fields.size(); ++f) {
      if (fields[f].required) return invalid_length<Record>(f, n);
    }
    return {};
  }

  template <class Record>
  Problem invalid_length(std::size_t length, const Node& n) {
    return Fault{"invalid length " + std::to_string(length) + ", expected struct " +
                     std::string(Schema<Record>::name) + " with " +
                     std::to_string(Schema<Record>::fields.size()) + " elements",
                 n.end};
  }

  json::Tree& tree_;
};

using Out = nlohmann::ordered_json;

// Writing, the other direction of the same tables.
template <HasSchema Record>
Out encode(const Record& record);
Out encode(const std::string& text) { return text; }
Out encode(bool value) { return value; }
template <class E>
  requires std::is_enum_v<E>
Out encode(E value) {
  return std::string(detail::json_text(value));
}
Out encode(const std::map<std::string, std::string>& map) {
  Out out = Out::object();
  for (const auto& [name, value] : map) out[name] = value;
  return out;
}
template <class T>
Out encode(const std::vector<T>& items) {
  Out out = Out::array();
  for (const T& item : items) out.push_back(encode(item));
  return out;
}

template <class T>
constexpr bool kIsOptional = false;
template <class T>
constexpr bool kIsOptional<std::optional<T>> = true;

template <class Record>
struct Field {
  std::string_view name;
  bool required;
  Problem (*read)(Decode&, Node&, Record&);
  void (*write)(const Record&, std::string_view, Out&);
  const json::Shape* (*shape)();
};

template <class Record, class T>
Record record_of(T Record::*);
template <class Record, class T>
T value_of(T Record::*);

template <auto Member>
using RecordOf = decltype(record_of(Member));
template <auto Member>
using ValueOf = decltype(value_of(Member));

template <class T>
constexpr bool kIsVector = false;
template <class T>
constexpr bool kIsVector<std::vector<T>> = true;

// What the reader keeps of a value of type T (see json::read_tree): the
// same tables, seen as shapes, so that ignored members are never stored.
template <class T>
const json::Shape* shape_of() {
  if constexpr (HasSchema<T>) {
    static const auto fields = [] {
      constexpr auto& table = Schema<T>::fields;
      std::array<json::ShapeField, table.size()> out{};
      for (std::size_t i = 0; i < table.size(); ++i) out[i] = {table[i].name, table[i].shape()};
      return out;
    }();
    static const json::Shape record{json::Shape::Kind::Record, nullptr, fields};
    return &record;
  } else if constexpr (kIsVector<T>) {
    static const json::Shape list{json::Shape::Kind::List, shape_of<typename T::value_type>(), {}};
    return &list;
  } else if constexpr (std::is_same_v<T, std::map<std::string, std::string>>) {
    static const json::Shape map{json::Shape::Kind::Map, shape_of<std::string>(), {}};
    return &map;
  } else {
    static const json::Shape scalar{json::Shape::Kind::Scalar, nullptr, {}};
    return &scalar;
  }
}

template <auto Member>
Problem read_member(Decode& decode, Node& n, RecordOf<Member>& record) {
  return decode.into(n, record.*Member);
}

// An absent optional number is left out rather than written as null.
template <auto Member>
void write_member(const RecordOf<Member>& record, std::string_view name, Out& out) {
  const auto& value = record.*Member;
  if constexpr (kIsOptional<std::remove_cvref_t<decltype(value)>>) {
    if (value) out[std::string(name)] = *value;
  } else {
    out[std::string(name)] = encode(value);
  }
}

template <auto Member>
constexpr Field<RecordOf<Member>> required(std::string_view name) {
  return {name, true, &read_member<Member>, &write_member<Member>, &shape_of<ValueOf<Member>>};
}

template <auto Member>
constexpr Field<RecordOf<Member>> defaulted(std::string_view name) {
  return {name, false, &read_member<Member>, &write_member<Member>, &shape_of<ValueOf<Member>>};
}

// Field tables, in the order of the array form.
template <>
struct Schema<Model> {
  static constexpr std::string_view name = "Model";
  static constexpr std::array fields{
      required<&Model::id>("id"),
      defaulted<&Model::context_window>("context_window"),
      defaulted<&Model::max_output>("max_output"),
      defaulted<&Model::price_in>("price_in"),
      defaulted<&Model::price_out>("price_out"),
      defaulted<&Model::thinking>("thinking"),
      defaulted<&Model::efforts>("efforts"),
  };
};

template <>
struct Schema<Route> {
  static constexpr std::string_view name = "Route";
  static constexpr std::array fields{
      required<&Route::name>("name"),         defaulted<&Route::label>("label"),
      required<&Route::dialect>("dialect"),   required<&Route::base_url>("base_url"),
      defaulted<&Route::env_key>("env_key"),  required<&Route::billing>("billing"),
      defaulted<&Route::models>("models"),
  };
};

template <>
struct Schema<Harness> {
  static constexpr std::string_view name = "Harness";
  static constexpr std::array fields{
      required<&Harness::name>("name"),
      defaulted<&Harness::label>("label"),
      defaulted<&Harness::cli>("cli"),
      required<&Harness::dialect>("dialect"),
      defaulted<&Harness::pins_route>("pins_route"),
      defaulted<&Harness::reaches>("reaches"),
      defaulted<&Harness::context_caching>("context_caching"),
      defaulted<&Harness::env>("env"),
      defaulted<&Harness::args>("args"),
  };
};

template <>
struct Schema<Lane> {
  static constexpr std::string_view name = "Lane";
  static constexpr std::array fields{
      required<&Lane::name>("name"),       defaulted<&Lane::label>("label"),
      required<&Lane::model>("model"),     required<&Lane::route>("route"),
      required<&Lane::harness>("harness"), defaulted<&Lane::aliases>("aliases"),
      defaulted<&Lane::character>("character"), defaulted<&Lane::launcher>("launcher"),
  };
};

template <>
struct Schema<Registry> {
  static constexpr std::string_view name = "Registry";
  static constexpr std::array fields{
      defaulted<&Registry::routes>("routes"),
      defaulted<&Registry::harnesses>("harnesses"),
      defaulted<&Registry::lanes>("lanes"),
  };
};

std::string with_position(std::string_view text, const std::string& message, std::size_t at) {
  const json::LineColumn where = json::line_column(text, at);
  return message + " at line " + std::to_string(where.line) + " column " +
         std::to_string(where.column);
}

template <HasSchema Record>
Out encode(const Record& record) {
  Out out = Out::object();
  for (const auto& field : Schema<Record>::fields) field.write(record, field.name, out);
  return out;
}

}  // namespace

std::expected<Registry, std::string> parse_registry(std::string_view text) {
  json::Tree tree = json::read_tree(text, shape_of<Registry>());
  Registry out;
  Problem problem;
  if (!tree.nodes.empty()) problem = Decode(tree).into(tree.nodes[0], out);
  if (!problem && tree.stop) problem = stopped();
  if (problem) {
    if (problem->at == kStopped) {
      // Only a stopped reading leaves a value unfinished, so the stop is there.
      const json::Stop& stop = tree.stop ? *tree.stop : json::Stop{"invalid JSON", text.size()};
      return std::unexpected(with_position(text, stop.message, stop.at));
    }
    return std::unexpected(with_position(text, problem->message, problem->at));
  }
  return out;
}

std::string write_registry(const Registry& registry) {
  return encode(registry).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace registry

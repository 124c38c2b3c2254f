// The JSON spellings of the registry's enumerations, in ordinal order, and
// the type names the reader's messages use. One table serves writing,
// reading and the "expected one of" lists, so they cannot drift apart.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

#include "registry.h"

namespace registry::detail {

template <class E>
struct EnumTexts;

template <>
struct EnumTexts<Billing> {
  static constexpr std::string_view type_name = "Billing";
  static constexpr std::array<std::string_view, 3> texts{"plan", "tokens", "local"};
};

template <>
struct EnumTexts<Thinking> {
  static constexpr std::string_view type_name = "Thinking";
  static constexpr std::array<std::string_view, 4> texts{"unknown", "never", "optional",
                                                         "mandatory"};
};

template <>
struct EnumTexts<Dialect> {
  static constexpr std::string_view type_name = "Dialect";
  static constexpr std::array<std::string_view, 6> texts{
      "anthropic", "open-ai-chat", "open-ai-responses", "vertex", "cloudflare", "native"};
};

template <class E>
constexpr std::string_view json_text(E value) {
  const auto i = static_cast<std::size_t>(value);
  return i < EnumTexts<E>::texts.size() ? EnumTexts<E>::texts[i] : std::string_view{};
}

template <class E>
constexpr std::optional<E> from_json_text(std::string_view text) {
  for (std::size_t i = 0; i < EnumTexts<E>::texts.size(); ++i) {
    if (EnumTexts<E>::texts[i] == text) return static_cast<E>(i);
  }
  return std::nullopt;
}

}  // namespace registry::detail

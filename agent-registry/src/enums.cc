#include <array>

#include "enum_texts.h"
#include "registry.h"

namespace registry {

std::string_view to_json_text(Billing b) { return detail::json_text(b); }
std::string_view to_json_text(Thinking t) { return detail::json_text(t); }
std::string_view to_json_text(Dialect d) { return detail::json_text(d); }

std::string_view display_name(Dialect d) {
  static constexpr std::array<std::string_view, 6> kNames{
      "Anthropic", "OpenAiChat", "OpenAiResponses", "Vertex", "Cloudflare", "Native"};
  const auto i = static_cast<std::size_t>(d);
  return i < kNames.size() ? kNames[i] : std::string_view{};
}

}  // namespace registry

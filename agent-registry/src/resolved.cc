// Template expansion for a resolved lane. The key is read from the
// environment only for the child's environment; arguments always get an
// empty key, because a command line is visible to every user of the host.
#include <string>

#include "registry.h"
#include "util/sys.h"

namespace registry {

namespace {

void replace_all(std::string& text, std::string_view placeholder, std::string_view value) {
  std::size_t at = 0;
  while ((at = text.find(placeholder, at)) != std::string::npos) {
    text.replace(at, placeholder.size(), value);
    at += value.size();  // inserted text is not rescanned within this step
  }
}

}  // namespace

std::string Resolved::subst(std::string_view tmpl, std::string_view key) const {
  std::string out(tmpl);
  replace_all(out, "{model}", model);
  replace_all(out, "{route}", route.name);
  replace_all(out, "{base_url}", route.base_url);
  replace_all(out, "{env_key}", route.env_key);
  replace_all(out, "{key}", key);
  return out;
}

std::map<std::string, std::string> Resolved::env() const {
  const std::string key =
      route.env_key.empty() ? "" : util::env_text(route.env_key.c_str()).value_or("");
  std::map<std::string, std::string> out;
  for (const auto& [name, tmpl] : harness.env) out.emplace(name, subst(tmpl, key));
  return out;
}

std::vector<std::string> Resolved::args() const {
  std::vector<std::string> out;
  out.reserve(harness.args.size());
  for (const std::string& tmpl : harness.args) out.push_back(subst(tmpl, ""));
  return out;
}

}  // namespace registry

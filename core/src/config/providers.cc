#include "config/providers.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "config/home.h"
#include "util/program_search.h"
#include "util/sys.h"
#include "util/text.h"

namespace config {
namespace {

bool is_bare_key(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// A TOML basic string. Registry files are hand-written, so a name or value
// with a quote or a newline must not break the file for every lane.
std::string toml_string(std::string_view s) {
  std::string out = "\"";
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04X", c);
          out += buf;
        } else {
          out.push_back(ch);
        }
    }
  }
  return out + "\"";
}

std::string toml_key(std::string_view s) {
  return is_bare_key(s) ? std::string(s) : toml_string(s);
}

// mkdir -p with the default mode (0777 before the umask).
std::expected<void, std::string> create_dirs(const std::string& path) {
  if (util::is_directory(path)) return {};
  const auto slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    if (auto r = create_dirs(path.substr(0, slash)); !r) return r;
  }
  if (::mkdir(path.c_str(), 0777) != 0) {
    const int err = errno;
    // Someone else may have made it in the meantime; that is fine.
    if (!(err == EEXIST && util::is_directory(path))) {
      return std::unexpected(util::os_error_text(err));
    }
  }
  return {};
}

// The mode a plain create-or-truncate would leave: the existing file's, or
// 0666 less the umask for a new one.
mode_t plain_write_mode(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return st.st_mode & 07777;
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return 0666 & ~mask;
}

std::expected<void, std::string> write_atomically(const std::string& path,
                                                  std::string_view text) {
  std::string tmp = path + ".XXXXXX";
  const int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return std::unexpected(util::os_error_text(errno));
  const auto fail = [&](int err) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return std::unexpected(util::os_error_text(err));
  };
  if (::fchmod(fd, plain_write_mode(path)) != 0) return fail(errno);
  if (!util::write_all(fd, text)) return fail(errno);
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return std::unexpected(util::os_error_text(err));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return std::unexpected(util::os_error_text(err));
  }
  return {};
}

// Whether `base_url` names a host under the reserved ".invalid" domain,
// which never resolves: the catalogue's stand-in for an origin only the
// operator can supply.
bool placeholder_origin(std::string_view base_url) {
  const auto scheme_end = base_url.find("://");
  if (scheme_end == std::string_view::npos) return false;
  std::string_view host = base_url.substr(scheme_end + 3);
  host = host.substr(0, host.find_first_of("/?#"));
  if (const auto at = host.rfind('@'); at != std::string_view::npos) host.remove_prefix(at + 1);
  host = host.substr(0, host.find(':'));
  if (host.ends_with('.')) host.remove_suffix(1);
  const std::string lowered = util::ascii_lower(host);
  return lowered == "invalid" || lowered.ends_with(".invalid");
}

std::string registry_file_for_init() {
  return util::path_join(home_base_for_init().value_or("~/.kestrel"), "config/registry.json");
}

}  // namespace

registry::Registry registry() {
  if (auto home = home_base_live()) {
    return registry::load(util::path_join(*home, "config/registry.json"));
  }
  return registry::load(std::nullopt);
}

std::expected<registry::Resolved, std::string> resolve(std::optional<std::string_view> name,
                                                       const registry::Overrides& overrides) {
  return resolve_in(registry(), name, overrides);
}

std::expected<registry::Resolved, std::string> resolve_in(const registry::Registry& reg,
                                                          std::optional<std::string_view> name,
                                                          const registry::Overrides& overrides) {
  std::string query = name ? std::string(util::trim(*name)) : std::string();
  if (query.empty()) query = "claude";
  auto r = reg.resolve(query, overrides);
  if (!r) return std::unexpected(r.error().message());
  return std::move(*r);
}

std::expected<void, std::string> runnable(const registry::Resolved& resolved) {
  // The route's key must never go to an origin the operator did not name.
  if (placeholder_origin(resolved.route.base_url)) {
    return std::unexpected("route '" + resolved.route.name +
                           "' has only the catalogue's placeholder origin " +
                           util::shown(resolved.route.base_url) +
                           " — define the route with your own base_url in " +
                           registry_file_for_init());
  }
  // Preflight reads only the resolved lane, the environment and the file
  // system, so there is no need to load the registry again for it.
  if (auto err = registry::Registry{}.preflight(resolved)) return std::unexpected(err->message());
  return {};
}

bool installed(const registry::Resolved& resolved) {
  return registry::Harness::found_on_path(resolved.program);
}

std::expected<void, std::string> attach_byo(std::map<std::string, std::string>& env) {
  if (!env.contains("AI_PROVIDER")) return {};
  auto path = write_byo_providers(registry());
  if (!path) return std::unexpected(path.error());
  env["AGENT_BYO_CONFIG"] = *path;
  return {};
}

std::expected<std::string, std::string> write_byo_providers(const registry::Registry& reg) {
  const std::string base = home_base_for_init().value_or(".");
  const std::string dir = util::path_join(base, "var");
  if (auto r = create_dirs(dir); !r) return std::unexpected(r.error());
  const std::string path = util::path_join(dir, "registry-providers.toml");
  if (auto r = write_atomically(path, byo_providers_toml(reg)); !r) {
    return std::unexpected(r.error());
  }
  // The child that reads it runs in another directory.
  return util::absolute_path(path);
}

std::string byo_providers_toml(const registry::Registry& reg) {
  std::string out =
      "# Generated by kestrel from the fleet registry — do not hand-edit.\n"
      "# Rewritten before every spawn; `kestrel providers --routes` is the source.\n"
      "# Values are variable NAMES, never credentials.\n";
  for (const auto& route : reg.routes) {
    if (route.dialect != registry::Dialect::OpenAiChat || route.base_url.empty() ||
        route.env_key.empty()) {
      continue;
    }
    out += "\n[providers." + toml_key(route.name) + "]\n";
    out += "kind = \"openai\"\n";
    out += "key_env = " + toml_string(route.env_key) + "\n";
    out += "base_url = " + toml_string(route.base_url) + "\n";
  }
  return out;
}

}  // namespace config

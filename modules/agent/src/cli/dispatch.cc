#include "cli/dispatch.h"

#include <new>
#include <optional>

#include "cli/answer_output.h"
#include "cli/list.h"
#include "cli/run_verb.h"
#include "cli/usage.h"
#include "cli/work_verb.h"
#include "util/text.h"
#include "version.h"

namespace cli {
namespace {

AgentError unknown_verb(const std::string& verb) {
  return AgentError::usage(
      "unknown verb '" + verb +
      "' — try `kestrel agent run`, `kestrel agent work <id>` or `kestrel agent list`");
}

// `help` alone is the whole usage; `help VERB` is that verb's.
VerbResult help(const Args& rest, std::ostream& out) {
  if (rest.empty()) {
    out << usage_text() << '\n';
    return 0;
  }
  if (rest.size() > 1) {
    return std::unexpected(AgentError::usage("`help` takes one verb: run, work or list"));
  }
  const auto page = verb_usage(rest.front());
  if (!page) return std::unexpected(unknown_verb(rest.front()));
  out << *page << '\n';
  return 0;
}

// Where "--help" or "-h" asks for help: anywhere before a "--", after
// which it is a prompt like any other word. nullopt when nowhere.
std::optional<std::size_t> help_request(const Args& args) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--") return std::nullopt;
    if (args[i] == "--help" || args[i] == "-h") return i;
  }
  return std::nullopt;
}

VerbResult dispatch(const Args& args, std::ostream& out, std::ostream& err) {
  for (const auto& a : args) {
    // Arguments reach children, the ledger and JSON output; all of those
    // want text.
    if (!util::is_utf8(a)) {
      return std::unexpected(AgentError::usage(
          "argument '" + util::utf8_lossy(a) + "' is not valid UTF-8 — pass text arguments"));
    }
  }
  const std::string& verb = args.front();
  const Args rest(args.begin() + 1, args.end());
  if (verb == "help") return help(rest, out);
  if (verb == "run") return cmd_run(rest, out, err);
  if (verb == "work") return cmd_work(rest, out, err);
  if (verb == "list" || verb == "engines") {
    // The table or the JSON object is the whole answer of `list`.
    VerbResult listed = 0;
    const int written =
        write_answer(out, err, 0, [&](std::ostream& o) { listed = cmd_list(rest, o); });
    return listed && *listed == 0 ? written : listed;
  }
  return std::unexpected(unknown_verb(verb));
}

}  // namespace

int run(const Args& args, std::ostream& out, std::ostream& err) {
  if (has_flag(args, "--describe")) {
    out << kDescription << '\n';
    return 0;
  }
  if (const auto at = help_request(args)) {
    // After a verb, that verb's page; a bare --help is the whole usage.
    const auto page = *at > 0 ? verb_usage(args.front()) : std::nullopt;
    out << (page ? *page : usage_text()) << '\n';
    return 0;
  }
  if (args.empty()) {
    out << usage_text() << '\n';
    return 2;
  }
  // Only on its own: anywhere else it is one more unknown flag, which the
  // verbs ignore, so no existing command line changes meaning.
  if (args.size() == 1 && args.front() == "--version") {
    out << "kestrel-agent " << kKestrelAgentVersion << '\n';
    return 0;
  }
  VerbResult result = 0;
  try {
    result = dispatch(args, out, err);
  } catch (const std::bad_alloc&) {
    // Past a claim the work runner hands the claim back itself; anywhere
    // else nothing is half done, so the request just fails.
    result = std::unexpected(AgentError::failure("out of memory — the request was not completed"));
  }
  if (result) return *result;
  // Messages carry the user's arguments, ledger text and the registry's
  // names (which anyone who can edit the shared registry file writes), all
  // raw. On the terminal they must not move the cursor, clear the screen or
  // retitle the window: this is where they are escaped, once.
  err << "kestrel-agent: " << util::controls_escaped(result.error().message) << '\n';
  return 2;
}

}  // namespace cli

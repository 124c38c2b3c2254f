#include "cli/work_verb.h"

#include <charconv>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>

#include "cli/answer_output.h"
#include "cli/parked_note.h"
#include "cli/json_writer.h"
#include "cli/launch.h"
#include "cli/progress.h"
#include "config/home.h"
#include "engine/work_plan.h"
#include "ledger/db.h"
#include "ledger/postgres.h"
#include "ledger/server_uri.h"
#include "proc/signals.h"
#include "util/program_search.h"
#include "util/sys.h"
#include "util/text.h"
#include "wire/envelope.h"
#include "work/run_item.h"

namespace cli {
namespace {

constexpr unsigned long long kDefaultTimeout = 1800;
constexpr unsigned long long kMaxTimeout = 7200;

// The checked options, and the lane they may name (owned here, borrowed by
// WorkOptions).
struct WorkRequest {
  work::WorkOptions options;
  std::unique_ptr<registry::Resolved> lane;
  std::string deadline_warning;  // empty, or a line to print once the options pass
};

constexpr OptionSpec kWorkOptions[] = {
    {"--tools", true},          {"--model", true},   {"--role", true},
    {"--lane", true},           {"--cwd", true},     {"--timeout", true},
    {"--db", true},             {"--max-iterations", true},
    {"--approvals", true},      {"--resume-action", true},
    {"--session", true},        {"--decision", true}, {"--json", false},
};

std::unexpected<AgentError> usage(std::string message) {
  return std::unexpected(AgentError::usage(std::move(message)));
}

std::expected<engine::Tools, AgentError> read_tools(const ReadArgs& args) {
  const auto value = args.value("--tools");
  if (!value) return engine::Tools::Ro;
  auto tier = engine::parse_tools(*value);
  if (!tier) return std::unexpected(tier.error());
  if (*tier == engine::Tools::Yolo) {
    return usage(
        "--tools yolo is not available to `agent work`: an unattended run may not skip every "
        "guardrail. Use ro (default) or rw, or drive it by hand with `kestrel agent run`");
  }
  return *tier;
}

std::expected<std::unique_ptr<registry::Resolved>, AgentError> read_lane(const ReadArgs& args) {
  const auto name = args.value("--lane");
  if (!name) return nullptr;
  auto lane = resolve_lane(*name);
  if (!lane) return std::unexpected(lane.error());
  if ((*lane)->harness.cli != "kiln-agent") {
    return std::unexpected(engine::work_lane_refusal((*lane)->lane, (*lane)->harness.name));
  }
  return std::move(*lane);
}

std::expected<std::optional<std::uint32_t>, AgentError> read_max_iterations(const ReadArgs& args) {
  const auto value = args.value("--max-iterations");
  if (!value) return std::nullopt;
  const auto n = parse_unsigned(*value);
  if (!n || *n < 1 || *n > std::numeric_limits<std::uint32_t>::max()) {
    return usage("--max-iterations needs a positive integer, got '" + *value + "'");
  }
  return static_cast<std::uint32_t>(*n);
}

std::expected<bool, AgentError> read_park(const ReadArgs& args) {
  const auto value = args.value("--approvals");
  if (!value || *value == "reject") return false;
  if (*value == "park") return true;
  return usage("--approvals " + *value + ": expected park or reject");
}

std::expected<std::optional<engine::Decision>, AgentError> read_decision(const ReadArgs& args) {
  const auto value = args.value("--decision");
  if (!value) return std::nullopt;
  if (*value == "approve") return engine::Decision::Approve;
  if (*value == "deny" || *value == "reject") return engine::Decision::Deny;
  return usage("--decision " + *value + ": expected approve or deny");
}

// $KESTREL_OUTCOME_WINDOW: whole seconds that writing a run's outcome
// keeps trying through passing faults, counted from the end of the
// engine's run.
std::expected<std::chrono::seconds, AgentError> read_outcome_window() {
  const auto text = util::env_nonempty("KESTREL_OUTCOME_WINDOW");
  if (!text) return std::chrono::seconds(60);
  unsigned seconds = 0;
  const char* end = text->data() + text->size();
  auto [ptr, ec] = std::from_chars(text->data(), end, seconds);
  if (ec != std::errc() || ptr != end || seconds < 1 || seconds > 3600) {
    return usage("KESTREL_OUTCOME_WINDOW must be a whole number of seconds from 1 to 3600, got '" +
                 util::controls_escaped(*text) + "'");
  }
  return std::chrono::seconds(seconds);
}

// Every option, in the order their errors are reported. Nothing here
// touches the ledger.
std::expected<WorkRequest, AgentError> read_request(const ReadArgs& args) {
  WorkRequest req;
  work::WorkOptions& o = req.options;

  auto tools = read_tools(args);
  if (!tools) return std::unexpected(tools.error());
  o.tools = *tools;
  o.model = args.value("--model");
  o.role = args.value("--role");
  auto lane = read_lane(args);
  if (!lane) return std::unexpected(lane.error());
  req.lane = std::move(*lane);
  o.lane = req.lane.get();
  o.cwd = args.value("--cwd");

  auto deadline = work_timeout(args.value("--timeout"));
  if (!deadline) return std::unexpected(deadline.error());
  o.timeout = deadline->value;
  req.deadline_warning = std::move(deadline->warning);

  auto db = args.value("--db");
  o.db = db ? std::move(*db) : engine::default_db_path();

  auto max_iterations = read_max_iterations(args);
  if (!max_iterations) return std::unexpected(max_iterations.error());
  o.max_iterations = *max_iterations;
  auto park = read_park(args);
  if (!park) return std::unexpected(park.error());
  o.park_approvals = *park;

  const auto action = args.value("--resume-action");
  const auto session = args.value("--session");
  // An empty id would start the engine on no action, or on no session.
  if (action && action->empty()) return usage("--resume-action needs an action id, got ''");
  if (session && session->empty()) return usage("--session needs a session id, got ''");
  auto decision = read_decision(args);
  if (!decision) return std::unexpected(decision.error());
  if ((*decision && (!action || !session)) || (action && !*decision)) {
    return usage("a resume needs all three: --resume-action <id> --session <id> --decision approve|deny");
  }
  if (*decision) o.resume = work::Resume{*action, *session, **decision};
  auto window = read_outcome_window();
  if (!window) return std::unexpected(window.error());
  o.outcome_window = *window;
  return req;
}

// Where this node's run locks and kept reports live, and the ledger's URI
// as its engine gets it; true for a server.
std::expected<bool, AgentError> read_ledger_names(work::WorkOptions& o) {
  auto dir = config::run_state_dir();
  if (!dir) return std::unexpected(AgentError::usage(dir.error()));
  o.state_dir = std::move(*dir);
  auto location = ledger::default_ledger_path();
  if (!location) return std::unexpected(AgentError::failure(location.error().message));
  if (!ledger::is_server_uri(*location)) return false;
  auto read = ledger::read_server_uri(*location);
  if (!read) return std::unexpected(AgentError::failure(read.error()));
  if (!read->secrets.empty()) o.engine_ledger = read->shown;
  return true;
}

ledger::Identity identity(bool server, std::ostream& err) {
  ledger::Identity who;
  const wire::NodeName node = wire::node_name();
  who.node = node.name;
  if (node.fallback && server) {
    err << "warning: this node is named \"localhost\" for want of any other name, and machines "
           "sharing that name will work each other's items — set $KESTREL_NODE (or "
           "⟨fleet home⟩/config/node) to a name of this machine's own\n";
    err.flush();
  } else if (node.from_hostname && server) {
    err << "note: this node's name \"" << node.name << "\" comes from `hostname`, which may change "
           "(a laptop's does between networks) and leave this node's claims, kept reports and run "
           "locks under the old name — pin it with $KESTREL_NODE or ⟨fleet home⟩/config/node\n";
    err.flush();
  }
  auto session = util::env_text("KESTREL_AGENT_SESSION");
  who.session = session && !util::is_blank(*session) ? *session : "kiln-agent";
  return who;
}

// Resolves the engine's program and captures it in the item's directory.
proc::Outcome run_engine(const engine::Invocation& inv, const work::Launch& launch,
                         proc::StatusText status_line) {
  return run_invocation(inv, engine::resolve_program(inv.program), std::string(launch.cwd),
                        std::string(launch.prompt), launch.timeout, std::move(status_line));
}

void write_result_json(const work::Outcome& o, std::ostream& out) {
  const work::Report empty;
  const work::Report& r = o.report ? *o.report : empty;
  JsonObjectWriter json(out);
  json.boolean("ok", o.closed)
      .string("id", o.item.id)
      .string("ref", o.item.short_ref())
      .boolean("closed", o.closed)
      .boolean("released", o.released)
      .string("cwd", o.cwd)
      .string("text", r.text)
      .string("model", r.model)
      .string("session_id", r.session_id)
      .integer("actions", static_cast<std::int64_t>(r.actions.size()))
      .string("evidence", o.evidence);
  if (o.failure) {
    json.string("failure", *o.failure);
  } else {
    json.null("failure");
  }
  json.integer("duration_ms", static_cast<std::int64_t>(o.duration_ms)).finish();
}

void write_parked_json(const work::Outcome& o, std::ostream& out) {
  // The engine's own value, passed through whole; replacing bad UTF-8 keeps
  // the writer from throwing on text the reader let through.
  const std::string parked =
      o.parked->dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  JsonObjectWriter(out)
      .boolean("ok", false)
      .raw("parked", parked)
      .string("id", o.item.id)
      .string("ref", o.item.short_ref())
      .integer("duration_ms", static_cast<std::int64_t>(o.duration_ms))
      .finish();
}

// Why the item is not open again, or that it is.
std::string not_closed_note(const work::Outcome& o) {
  if (o.released) return "claim released — the item is open again";
  if (o.claim_kept) return "the claim stays with this node — rerun `work` here to close it";
  if (o.claim_unknown) {
    return "the claim may be this node's now — see above";
  }
  return "the claim could not be released — see the warning above";
}

// What the ledger now holds as the item's evidence. Only a goal's
// completion stores the note; a completion that found the item already
// closed wrote nothing, so the ledger's own note (if any) is shown.
std::string evidence_note(const work::Outcome& o) {
  if (!o.already_closed) {
    return o.item.kind == ledger::WorkItem::Kind::Goal ? "evidence in the ledger"
                                                       : "a todo keeps no evidence in the ledger";
  }
  std::string note = "already closed from this node; ";
  if (o.evidence.empty()) return note + "no evidence in the ledger";
  return note + "the ledger's evidence: \"" + util::shown(o.evidence) + "\"";
}

// The failure text as the terminal shows it. The outcome keeps it raw for
// the JSON output (whose writer escapes what JSON must); it holds ledger
// text (a project key) and the engine's words, escaped only here.
std::string failure_shown(const work::Outcome& o) {
  return util::controls_escaped(o.failure.value_or("unknown failure"));
}

// The engine closed the item itself and then reported a failure: the item
// is closed all the same, and keeps this node's claim.
std::string closed_during_run(const work::Outcome& o) {
  return "kestrel-agent: " + o.item.short_ref() + " was closed during the run (now " +
         util::shown(o.item.status) + "), but the engine reported: " + failure_shown(o) +
         "\n(a closed item keeps its claim)\n";
}

// The one line for a run the operator interrupted.
std::string interrupted_line(const work::Outcome& o) {
  std::string line = "kestrel-agent: " + o.item.short_ref() + " interrupted by " +
                     proc::signal_name(o.interrupted) + " — ";
  if (o.item.is_closed()) return line + "the item was closed during the run and keeps its claim\n";
  if (o.released) return line + "claim released, the item is open again\n";
  return line + "the claim could not be released (see the warning above)\n";
}

int print_outcome(const work::Outcome& o, bool as_json, std::ostream& out, std::ostream& err) {
  const std::string ref = o.item.short_ref();
  if (o.interrupted != 0) {
    err << interrupted_line(o);
    err.flush();
    out.flush();
    proc::end_by_signal(o.interrupted);
  }
  if (o.parked) {
    const int status =
        write_answer(out, err, 3, [&](std::ostream& s) { write_parked_json(o, s); });
    if (status != 3) return status;
    if (!as_json) {
      err << "⇠ parked " + ref +
                 " — an action awaits the operator; resume with --resume-action <id> --session "
                 "<id> --decision approve|deny\n"
          << parked_note(o.item.id, *o.parked) << '\n';
    }
    return 3;
  }
  if (as_json) {
    return write_answer(out, err, o.closed ? 0 : 1,
                        [&](std::ostream& s) { write_result_json(o, s); });
  }
  if (o.closed) {
    const int status = write_answer(
        out, err, 0, [&](std::ostream& s) { s << util::trim(o.report->text) << '\n'; });
    if (status != 0) return status;
    err << "⇠ closed " + ref + " · " + std::to_string(o.duration_ms) + "ms · " +
               evidence_note(o) + "\n";
    return 0;
  }
  if (o.item.is_closed()) {
    err << closed_during_run(o);
    return 1;
  }
  err << "kestrel-agent: " + ref + " not closed: " + failure_shown(o) + "\n(" +
             not_closed_note(o) + ")\n";
  return 1;
}

}  // namespace

std::expected<Deadline, AgentError> work_timeout(const std::optional<std::string>& text) {
  return read_deadline(text, {std::chrono::seconds(kDefaultTimeout),
                              std::chrono::seconds(kMaxTimeout), "work"});
}

VerbResult cmd_work(const Args& argv, std::ostream& out, std::ostream& err) {
  auto read = read_args(argv, kWorkOptions, UnknownOptions::Refuse);
  if (!read) return std::unexpected(read.error());
  const ReadArgs& args = *read;
  // A blank reference would match every row as a prefix.
  const Args& pos = args.positionals;
  if (pos.empty() || util::is_blank(pos.front())) {
    return usage("work <id> — a ref from `kestrel work list`");
  }
  // A second word is a typo or a misplaced value: working the first one
  // regardless could claim an item the user did not mean.
  if (pos.size() > 1) {
    std::string words;
    for (const auto& p : pos) words += (words.empty() ? "'" : ", '") + p + "'";
    return usage("`work` takes one item reference, got " + words +
                 " — give one ref, and each option its value");
  }
  const std::string& ref = pos.front();

  auto req = read_request(args);
  if (!req) return std::unexpected(req.error());
  if (!req->deadline_warning.empty()) err << req->deadline_warning << '\n';

  auto db = ledger::open_ledger();
  if (!db) return std::unexpected(AgentError::failure(db.error()));
  const auto server = read_ledger_names(req->options);
  if (!server) return std::unexpected(server.error());
  const ledger::Identity who = identity(*server, err);
  // A name the ledger's columns cannot hold would have the close refused
  // only after the engine has run.
  if (auto refused = ledger::node_name_refusal(*db, who.node)) {
    return std::unexpected(AgentError::failure(*refused));
  }

  const std::string label =
      req->lane ? req->lane->lane + " · " + req->lane->model : std::string("kiln-agent");
  // Each line goes out in one write: several runs may share a terminal. The
  // lane and the reference are registry and user text, shown escaped.
  err << "⇢ " + util::controls_escaped(label) + " · work " + util::controls_escaped(ref) +
             " (--tools " + std::string(engine::name(req->options.tools)) + ") …\n";
  err.flush();

  // The live line lasts exactly as long as the engine: whatever the runner
  // prints after it (a failed release) starts on a clean line.
  auto runner = [&err](const engine::Invocation& inv, const work::Launch& launch) {
    return run_engine(inv, launch, live_progress(err, launch.timeout));
  };
  auto outcome = work::run_item(*db, ref, who, req->options, runner);
  if (!outcome) return std::unexpected(outcome.error());
  return print_outcome(*outcome, args.has("--json"), out, err);
}

}  // namespace cli

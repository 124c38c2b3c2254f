// Working one ledger item end to end: look it up, claim it for this node,
// brief the in-house engine, run it through a caller-supplied runner, and
// then close the item with evidence, hand the claim back with a reason, or
// leave it claimed and parked while an approval waits for the operator.
//
// Every path after a successful claim ends closed, released or parked,
// except two that keep the claim so that a rerun on this node can go on: a
// role that cannot be resolved, and a close that fails after a clean report
// (whose report is then kept beside the session store, so the rerun writes
// it without running the engine again: see work/pending.h).
//
// No ledger connection is held while the engine runs. Writing the outcome
// afterwards tries again through passing faults (a lost connection, a
// transient server refusal) for the outcome window, a minute by default
// counted from the end of the engine's run (never longer than the run's
// timeout), and a write whose answer was lost is resolved by reading the
// row (see ledger/work.h). A refusal that would only repeat (a constraint,
// a privilege, a missing column) hands the claim back instead: kept, it
// would wedge the item, every rerun failing the same way.
//
// A run holds this node's lock of the item (work/item_lock.h) from before
// the claim to the end of its outcome: a claim under this node's name that
// no live run here holds can only be a dead or parked run's, which is why
// a claim this node already holds may be taken over.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "cli/agent_error.h"
#include "engine/engine.h"
#include "engine/work_plan.h"
#include "ledger/connection.h"
#include "ledger/work.h"
#include "proc/capture.h"
#include "registry.h"
#include "work/report.h"

namespace work {

// The operator's verdict carried back into a parked run.
using Resume = engine::Resume;

// What the work verb asks for, already checked.
struct WorkOptions {
  std::string db;  // the engine's session store; never empty
  std::optional<std::uint32_t> max_iterations;
  std::chrono::seconds timeout{1800};
  std::optional<Resume> resume;
  std::optional<std::string> model;
  const registry::Resolved* lane = nullptr;  // a kiln-agent lane, or none
  std::optional<std::string> cwd;            // overrides the item's project directory
  std::optional<std::string> role;
  bool park_approvals = false;
  engine::Tools tools = engine::Tools::Ro;  // never yolo
  // This user's private directory on the machine, where the node's run
  // locks and kept reports live (config::run_state_dir).
  std::string state_dir;
  // How long writing the outcome keeps trying through passing faults,
  // counted from the end of the engine's run; never longer than `timeout`.
  std::chrono::seconds outcome_window{60};
  // $KESTREL_LEDGER as the engine gets it (a server URI without its
  // password), or none to leave the environment's as it is.
  std::optional<std::string> engine_ledger;
};

// What the runner needs besides the invocation.
struct Launch {
  std::string_view prompt;  // the brief; empty on a resume
  std::string_view cwd;
  std::chrono::seconds timeout;
};

// Starts the planned engine and waits for it. Passed in so that run_item
// holds the ledger rules and nothing of process handling.
using Runner = std::function<proc::Outcome(const engine::Invocation&, const Launch&)>;

// The result of one worked item. At most one of closed, released and parked
// holds; closed implies a clean report.
struct Outcome {
  ledger::WorkItem item;  // as completed when closed, else as last read
  std::string cwd;
  // Unless closed, empty. When this run's completion wrote it, this run's
  // evidence; when the item was already closed from this node, what the
  // ledger holds (empty when it holds none).
  std::string evidence;
  std::optional<Report> report;
  std::optional<std::string> failure;  // absent when closed or parked
  std::optional<nlohmann::ordered_json> parked;
  std::uint64_t duration_ms = 0;  // 0 when the engine never ran
  bool closed = false;
  // The completion found the item already closed from this node (the
  // engine closed it itself, or another run here did): closed, but this
  // run's evidence was never written.
  bool already_closed = false;
  bool released = false;
  // The outcome could not be written (the ledger out of reach after the
  // retries, or a close refused whose release was refused too): the claim
  // stays with this node on purpose, with the engine's report kept, so
  // that a rerun here writes it.
  bool claim_kept = false;
  // The claim's answer was lost and its effect could not be settled: the
  // item may be claimed by this node without being worked.
  bool claim_unknown = false;
  // The interrupt that cut the engine's run short (the claim was handed
  // back as for any failure), or 0. The caller ends by it once it has said
  // so: see proc::end_by_signal.
  int interrupted = 0;
};

// Looks `ref` up (goals first, id prefix), takes this node's lock of it,
// resolves the role, claims it for `who` (a claim this node already holds
// passes, which is how a parked run resumes), and works it. Errors are of
// kind Failure; a release that fails is reported on the process's standard
// error and by `released` false, never as an error.
std::expected<Outcome, cli::AgentError> run_item(ledger::Connection& db, std::string_view ref,
                                                 const ledger::Identity& who,
                                                 const WorkOptions& options,
                                                 const Runner& runner);

// The role's standing text for the kiln-agent harness.
std::expected<std::string, cli::AgentError> resolve_role(ledger::Connection& db,
                                                         std::string_view reference);

}  // namespace work

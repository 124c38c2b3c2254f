#include "work/run_item.h"

#include <unistd.h>

#include <algorithm>
#include <new>
#include <optional>
#include <thread>
#include <utility>

#include "config/providers.h"
#include "engine/lane.h"
#include "ledger/brief.h"
#include "role/store.h"
#include "util/program_search.h"
#include "util/sys.h"
#include "util/text.h"
#include "work/item_lock.h"
#include "work/pending.h"

namespace work {
namespace {

using ledger::WorkItem;

constexpr std::string_view kHarness = "kiln-agent";

cli::AgentError fail(std::string message) { return cli::AgentError::failure(std::move(message)); }

// Straight to the process's standard error: the runner has no writers of
// its own, and this line must reach the operator whatever the verb prints.
void warn_on_stderr(const std::string& line) { (void)util::write_all(STDERR_FILENO, line); }

using Clock = std::chrono::steady_clock;

// How long the claim keeps trying through a passing fault (a server
// restarting, failing over, a network blip), and never longer than the
// run's own timeout. The outcome's window is a setting (WorkOptions).
constexpr std::chrono::seconds kClaimRetryWindow{60};

// How many other items' kept reports one run checks against the ledger
// (one read each) on its way to the claim.
constexpr std::size_t kMaxSweptReports = 16;

std::chrono::seconds claim_window(const WorkOptions& options) {
  return std::min(options.timeout, kClaimRetryWindow);
}

std::chrono::seconds outcome_window(const WorkOptions& options) {
  return std::min(options.timeout, options.outcome_window);
}

// Runs `attempt` until it gives an answer, fails for a reason that would
// only repeat, or `until` has passed. The pauses grow from a quarter of a
// second to 4 s; every attempt after a lost connection connects anew, and
// each of its statements has its own deadline.
//
// Once an attempt's write may have taken effect (its outcome unknown), a
// later attempt's own failure (a refusal, a server out of reach) says
// nothing about that write, which may still land: the outcome stays
// unknown unless a later attempt answers, or reads the row after every
// unanswered statement has ended (WorkError::settled).
template <class Attempt>
auto retrying(Clock::time_point until, const Attempt& attempt) -> decltype(attempt()) {
  auto pause = std::chrono::milliseconds(250);
  std::optional<ledger::WorkError> unknown;
  for (;;) {
    auto result = attempt();
    if (result) return result;
    const ledger::WorkError& error = result.error();
    if (error.outcome_unknown()) {
      unknown = error;
    } else if (error.settled() || !error.is<ledger::WorkError::Ledger>()) {
      unknown.reset();
    }
    const bool last = !error.transient() || Clock::now() + pause >= until;
    if (last) return unknown ? decltype(attempt())(std::unexpected(std::move(*unknown))) : result;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(4000));
  }
}

// One run of the work, from the claim on.
struct Run {
  ledger::Connection& db;
  const ledger::Identity& who;
  WorkItem item;
  std::string cwd;
  // Until when a write of the outcome is tried again after a lost
  // connection.
  Clock::time_point retry_until;
  // Where a clean report that could not be written is kept for a rerun.
  std::optional<KeptReports> pending;

  // The item as stored now, when it can be read.
  std::optional<WorkItem> reread() {
    auto now = retrying(retry_until, [&] { return ledger::get_item_by_id(db, item.kind, item.id); });
    if (!now || !*now) return std::nullopt;
    return std::move(**now);
  }

  // Every write addresses the row that was looked up: a todo whose id is
  // also a prefix of some goal's id must not be resolved to that goal.
  ledger::ItemRef ref() const { return {item.id, item.kind}; }

  // Hands the claim back and reports why the item was not closed. The brief
  // asks the engine to close the item itself, so a failed run may still
  // have closed it; a closed item keeps its claim, so it is left alone.
  Outcome give_up(std::string failure, std::optional<Report> report = std::nullopt,
                  std::uint64_t duration_ms = 0) {
    Outcome out;
    out.cwd = cwd;
    out.report = std::move(report);
    out.failure = std::move(failure);
    out.duration_ms = duration_ms;
    if (auto now = reread(); now && now->is_closed()) {
      out.item = std::move(*now);
      return out;
    }
    auto released = retrying(retry_until, [&] { return ledger::release(db, ref(), who.node); });
    if (released) {
      out.released = true;
    } else {
      // An unknown release says itself that it may still take effect.
      const bool stays = released.error().transient() && !released.error().outcome_unknown();
      warn_on_stderr("kestrel-agent: could not release the claim on " +
                     util::controls_escaped(item.id) + ": " +
                     util::controls_escaped(released.error().message()) +
                     (stays ? " — the claim stays with this node" : "") + "\n");
    }
    out.item = item;
    return out;
  }

  Outcome parked(nlohmann::ordered_json value, std::uint64_t duration_ms) {
    Outcome out;
    out.item = item;
    out.cwd = cwd;
    out.parked = std::move(value);
    out.duration_ms = duration_ms;
    return out;
  }

  // Completes the item on a clean report. A completion that misses because
  // the engine already closed the item from this node (as its brief tells
  // it to) is the same success: the item is closed and keeps our claim. Its
  // evidence is then whatever the ledger holds, never this run's, which was
  // not written.
  //
  // A completion whose answer was lost may have taken effect: tried again,
  // it then finds the item closed from this node. When the ledger holds
  // exactly this run's evidence (a todo holds none to compare), the close
  // was this run's, and it is reported as such, never as failed.
  //
  // The report is kept on this node before the first attempt (unless it
  // came from there), so that neither an interrupt during the retries nor
  // a power cut loses the engine's work; it is forgotten once the close
  // is confirmed, or refused for good.
  std::expected<Outcome, cli::AgentError> close(Report report, std::uint64_t duration_ms,
                                                bool already_kept = false) {
    Outcome out;
    out.cwd = cwd;
    // What the ledger keeps is what is reported (a server's text holds no
    // NUL).
    out.evidence = db.stored_text(evidence(report));
    std::string not_kept = " (the engine's report is not kept: the session store is \"none\")";
    if (pending && !already_kept) {
      not_kept = keep_outcome(*pending, item, who.node, report, duration_ms);
      if (!not_kept.empty()) not_kept = " (the engine's report could not be kept: " + not_kept + ")";
    } else if (pending) {
      not_kept.clear();
    }
    bool answer_lost = false;
    auto done = retrying(retry_until, [&] {
      auto result = ledger::complete(db, ref(), who.node, out.evidence);
      answer_lost = answer_lost || (!result && result.error().connection_lost());
      return result;
    });
    if (done) {
      out.item = std::move(*done);
    } else if (auto now = closed_by_us(done.error())) {
      auto stored = retrying(retry_until, [&] { return ledger::stored_evidence(db, ref()); });
      if (!stored) {
        return std::unexpected(fail("the item is already closed, but reading its evidence failed: " +
                                    stored.error().message()));
      }
      out.item = std::move(*now);
      const bool ours = answer_lost && (item.kind == WorkItem::Kind::Todo ||
                                        stored->value_or("") == out.evidence);
      if (!ours) {
        out.evidence = stored->value_or("");
        out.already_closed = true;
      }
    } else if (done.error().transient() || done.error().outcome_unknown()) {
      return outcome_unwritten(std::move(report), duration_ms, done.error().message(), not_kept);
    } else if (done.error().is<ledger::WorkError::Ledger>()) {
      // The ledger refused the close for a reason that would only repeat:
      // kept, the claim would wedge the item. It goes back with the
      // refusal as the reason, and the report with it, but only once the
      // claim is known to be gone: a claim that stays (the release refused
      // too) keeps its report, or the rerun would run the engine again.
      Outcome out = give_up("the ledger refused the close: " + done.error().message(), report,
                            duration_ms);
      if (!pending) return out;
      if (out.released || out.item.is_closed()) {
        forget_outcome(*pending, item, who.node);
      } else if (not_kept.empty()) {
        warn_on_stderr("kestrel-agent: the claim on " + util::shown(item.id) +
                       " and the engine's report stay with this node: rerun `work` here once "
                       "the ledger takes the close (the engine is not run again)\n");
        out.claim_kept = true;
      }
      return out;
    } else {
      if (pending) forget_outcome(*pending, item, who.node);
      return std::unexpected(
          fail("the run finished but the close failed: " + done.error().message()));
    }
    if (pending) forget_outcome(*pending, item, who.node);
    out.report = std::move(report);
    out.duration_ms = duration_ms;
    out.closed = true;
    return out;
  }

  // The ledger could not take the completion (a server out of reach even
  // after a reconnect, a lock held past the wait). The claim stays with
  // this node, which is the recovery: a rerun here goes on with the item.
  Outcome outcome_unwritten(Report report, std::uint64_t duration_ms, const std::string& error,
                            const std::string& not_kept) {
    const std::string kept =
        not_kept.empty() ? " (the engine's report is kept: a rerun does not run it again)"
                         : not_kept;
    warn_on_stderr("kestrel-agent: could not close " + util::shown(item.id) + ": " + util::controls_escaped(error) +
                   " — the claim stays with this node; rerun `work` here to close it" + kept +
                   "\n");
    Outcome out;
    out.item = item;
    out.cwd = cwd;
    out.report = std::move(report);
    out.failure = "the run finished but the close failed: " + error;
    out.duration_ms = duration_ms;
    out.claim_kept = true;
    return out;
  }

  std::optional<WorkItem> closed_by_us(const ledger::WorkError& miss) {
    if (!miss.is<ledger::WorkError::InvalidTransition>()) return std::nullopt;
    auto now = reread();
    if (!now || !now->is_closed() || now->shipped_by != who.node) {
      return std::nullopt;
    }
    return now;
  }

  // Judges the engine's exit: parked, a clean report to close on, or a
  // failure to hand back.
  std::expected<Outcome, cli::AgentError> decide(const proc::Outcome& child,
                                                 std::uint64_t duration_ms) {
    if (child.interrupted != 0) {
      // Whatever the engine printed before, the operator stopped it: the
      // claim goes back so that any node can take the item up again.
      Outcome out = give_up("interrupted", std::nullopt, duration_ms);
      out.interrupted = child.interrupted;
      return out;
    }
    if (!child.timed_out && child.code == 3) {
      if (auto value = find_parked(child.stdout_text)) return parked(std::move(*value), duration_ms);
    } else if (!child.timed_out && child.code == 0) {
      auto report = parse_report(child.stdout_text);
      if (!report) return give_up(std::move(report.error()), std::nullopt, duration_ms);
      if (report->clean()) return close(std::move(*report), duration_ms);
      std::string why = report->failure();
      return give_up(std::move(why), std::move(*report), duration_ms);
    }
    auto report = parse_report(child.stdout_text);
    std::optional<Report> kept;
    std::string reason;
    if (report) {
      reason = report->clean() ? child.reason() : report->failure();
      kept = std::move(*report);
    } else {
      reason = child.reason();
    }
    return give_up("engine run failed: " + reason, std::move(kept), duration_ms);
  }
};

engine::WorkFlags work_flags(const WorkOptions& options, const std::string& cwd) {
  engine::WorkFlags flags;
  flags.max_iterations = options.max_iterations;
  flags.resume = options.resume;
  flags.cwd = cwd;
  // The engine runs in the project directory: a relative store path would
  // name a different file there. "none" is the engine's in-memory store.
  flags.db = options.db == "none" ? options.db : util::absolute_path(options.db);
  flags.scope = "fleet";
  flags.park = options.park_approvals;
  return flags;
}

// The engine's invocation, or the text to give up with.
std::expected<engine::Invocation, std::string> plan_engine(const WorkOptions& options,
                                                           const engine::WorkFlags& flags) {
  engine::Invocation inv;
  if (const registry::Resolved* lane = options.lane) {
    auto planned = engine::plan_work_lane(*lane, options.tools, flags);
    if (!planned) return std::unexpected(planned.error().message);
    inv = std::move(*planned);
    if (options.model && !engine::override_agent_model(inv, options.model)) {
      warn_on_stderr("warning: " +
                     util::controls_escaped(engine::ignored_model_warning(*lane, *options.model)) +
                     "\n");
    }
    if (auto ok = config::runnable(*lane); !ok) return std::unexpected(ok.error());
  } else {
    auto planned = engine::plan_work(options.model, options.tools, flags);
    if (!planned) return std::unexpected(planned.error().message);
    inv = std::move(*planned);
    if (!engine::probe(engine::Engine::KilnAgent)) {
      return std::unexpected("`" + inv.program + "` is not installed on this node");
    }
  }
  if (auto ok = config::attach_byo(inv.env); !ok) {
    return std::unexpected("writing the provider projection: " + ok.error());
  }
  // The engine reaches the ledger (to close the item itself) by the same
  // URI, but never sees the password in it: an engine's environment ends
  // up in transcripts and in every program it starts.
  if (options.engine_ledger) inv.env["KESTREL_LEDGER"] = *options.engine_ledger;
  return inv;
}

// Everything after the claim: the directory, the brief, the engine's run
// and what it reported.
std::expected<Outcome, cli::AgentError> work_claimed(Run& run, const WorkOptions& options,
                                                     const std::optional<std::string>& role_text,
                                                     const Runner& runner) {
  // A clean report kept from a run of this very claim whose completion
  // could not be written: write it now, and the engine's work is not done
  // twice. (A resume carries the operator's verdict to a parked run, which
  // never keeps a report.)
  if (run.pending && !options.resume) {
    auto kept = kept_outcome(*run.pending, run.item, run.who.node);
    if (!kept) return run.give_up(std::move(kept.error()));
    if (*kept) {
      warn_on_stderr("kestrel-agent: writing the outcome kept from an earlier run of " +
                     run.item.short_ref() + " — the engine is not run again\n");
      run.cwd = options.cwd ? *options.cwd : ledger::project_dir(run.item.project_key);
      return run.close(std::move((*kept)->report), (*kept)->duration_ms, true);
    }
  }

  std::string dir = options.cwd ? *options.cwd : ledger::project_dir(run.item.project_key);
  run.cwd = dir;
  // An empty or "-" key decodes to "/", where a writing engine could touch
  // anything; the operator names such an item's directory with --cwd.
  // The key is ledger text and the directory is made from it: the failure
  // keeps both raw, and the verb escapes them where it shows them.
  const std::string dir_named =
      "project directory " + dir + " (from key " + run.item.project_key + ")";
  if (!options.cwd && util::is_file_system_root(dir)) {
    return run.give_up(dir_named + " is the file system's root — pass --cwd to say where to work");
  }
  if (!util::is_directory(dir)) {
    return run.give_up(dir_named + " does not exist — pass --cwd");
  }
  // Handed to an engine that already runs there, a relative directory
  // would point one level further down. The outcome keeps it as typed.
  dir = util::absolute_path(dir);

  std::string prompt;
  if (!options.resume) prompt = ledger::dispatch_brief_with_role(run.item, role_text);

  const engine::WorkFlags flags = work_flags(options, dir);
  auto inv = plan_engine(options, flags);
  if (!inv) return run.give_up(std::move(inv.error()));

  // No server connection is held while the engine works (it may work for
  // half an hour): a fleet's working items then need none of the server's
  // connection slots, and no idle connection can go stale meanwhile. The
  // outcome is written on a new one, tried again through a blip.
  run.db.disconnect();
  const auto start = std::chrono::steady_clock::now();
  const proc::Outcome child = runner(*inv, Launch{prompt, dir, options.timeout});
  const std::uint64_t duration_ms = util::elapsed_ms(start);
  // The outcome's window starts now: an engine that ran longer than the
  // window still gets all of it.
  run.retry_until = Clock::now() + outcome_window(options);
  return run.decide(child, duration_ms);
}

}  // namespace

std::expected<std::string, cli::AgentError> resolve_role(ledger::Connection& db,
                                                         std::string_view reference) {
  if (auto made = role::ensure_schema(db); !made) return std::unexpected(fail(made.error().message()));
  auto found = role::resolve(db, reference);
  if (!found) return std::unexpected(fail(found.error().message()));
  return found->resolved(kHarness);
}

namespace {

// Takes this node's lock of `item` in the ledger `ledger` (its identity),
// or the error to fail with.
std::expected<ItemLock, cli::AgentError> lock_item(const WorkOptions& options,
                                                   const std::string& ledger,
                                                   const ledger::Identity& who,
                                                   const WorkItem& item) {
  auto dir = PrivateDir::open_local(options.state_dir);
  if (!dir) {
    return std::unexpected(fail("not working " + item.short_ref() +
                                ": cannot take this node's run lock: " + dir.error()));
  }
  auto lock = ItemLock::take(*dir, ledger, who.node, item.id);
  if (lock) return std::move(*lock);
  const LockRefusal& refused = lock.error();
  if (!refused.busy) {
    return std::unexpected(fail("not working " + item.short_ref() +
                                ": cannot take this node's run lock: " + refused.error));
  }
  const std::string by =
      refused.pid ? " (process " + std::to_string(*refused.pid) + ")" : std::string();
  return std::unexpected(fail("not working " + item.short_ref() +
                              ": it is being worked on this node by another run" + by +
                              " — wait for that run to end"));
}

std::unexpected<cli::AgentError> nothing_left(const WorkItem& item) {
  return std::unexpected(fail(item.short_ref() + " is " + util::controls_escaped(item.status) +
                              " — nothing left to work (a closed item keeps its claim)"));
}

}  // namespace

std::expected<Outcome, cli::AgentError> run_item(ledger::Connection& db, std::string_view ref,
                                                 const ledger::Identity& who,
                                                 const WorkOptions& options,
                                                 const Runner& runner) {
  auto looked_up = ledger::get_item(db, ref);
  if (!looked_up) return std::unexpected(fail(looked_up.error().message()));
  if (!*looked_up) {
    return std::unexpected(fail("no work item '" + std::string(ref) +
                                "' — `kestrel work list` shows what is open"));
  }
  WorkItem item = std::move(**looked_up);
  const std::string short_ref = item.short_ref();

  // The lock and the kept reports are keyed by the ledger as it names
  // itself: two spellings of one ledger's location must meet in one lock.
  auto ledger_id = db.identity();
  if (!ledger_id) {
    return std::unexpected(fail("not working " + short_ref + ": cannot tell which ledger this is: " +
                                ledger_id.error().message));
  }
  const std::optional<KeptReports> pending = KeptReports{
      options.state_dir, *ledger_id,
      pending_dir(options.db == "none" ? options.db : util::absolute_path(options.db))};
  if (pending->legacy_dir) {
    if (auto usable = pending_dir_usable(*pending->legacy_dir); !usable) {
      return std::unexpected(fail("not working " + short_ref + ": " + usable.error()));
    }
  }

  // Held to the end of the outcome: see run_item.h.
  auto lock = lock_item(options, *ledger_id, who, item);
  if (!lock) return std::unexpected(lock.error());
  drop_stale_outcomes(db, *pending, who.node, item.id, kMaxSweptReports);

  if (!item.has_work_left()) {
    // A run here kept its clean report because the completion's answer
    // never came back, yet the completion took effect: the item is closed,
    // by this node, under the same claim. That run's outcome is a close.
    if (pending && item.is_closed() && item.shipped_by == who.node) {
      auto kept = kept_outcome(*pending, item, who.node);
      if (kept && *kept) {
        Run run{db, who, std::move(item), {}, Clock::now() + outcome_window(options), pending};
        run.cwd = options.cwd ? *options.cwd : ledger::project_dir(run.item.project_key);
        return run.close(std::move((*kept)->report), (*kept)->duration_ms, true);
      }
    }
    return nothing_left(item);
  }

  // Resolved before the claim: a role that cannot be found leaves nothing
  // claimed. A resume builds no brief and needs none.
  std::optional<std::string> role_text;
  if (options.role && !options.resume) {
    auto resolved = resolve_role(db, *options.role);
    if (!resolved) return std::unexpected(resolved.error());
    role_text = std::move(*resolved);
  }

  // A claim this node already holds is ours to go on with: that is how a
  // parked run resumes and how a run cut short is retried. No live run
  // here holds it (this run holds the item's lock), so it is a dead or
  // parked run's. That also makes sending the claim again safe once a lost
  // answer could not be resolved by reading the row.
  const Clock::time_point claim_until = Clock::now() + claim_window(options);
  auto claimed = retrying(claim_until, [&] {
    return ledger::claim(db, ledger::ItemRef{item.id, item.kind}, who);
  });
  if (!claimed) {
    const auto* held = claimed.error().as<ledger::WorkError::AlreadyClaimed>();
    // A claim whose answer never came and whose effect could not be
    // settled may still be this node's: that is not "not working" (exit 2,
    // nothing changed) but a run that did not get to work the item, with a
    // claim that may need handing back.
    if (claimed.error().outcome_unknown()) {
      Outcome unknown;
      unknown.item = item;
      unknown.failure = "the claim's answer was lost: " + claimed.error().message();
      unknown.claim_unknown = true;
      return unknown;
    }
    if (claimed.error().transient()) {
      return std::unexpected(fail("not working " + short_ref + ": " + claimed.error().message() +
                                  " — nothing was claimed; rerun `work` here once the ledger "
                                  "answers"));
    }
    if (held == nullptr || held->node != who.node) {
      return std::unexpected(fail("not working " + short_ref + ": " + claimed.error().message()));
    }
    // Read again: the row as it is now, with its claim stamp (which a kept
    // report must match), and perhaps closed since the look-up.
    auto now = retrying(claim_until, [&] { return ledger::get_item_by_id(db, item.kind, item.id); });
    if (!now) return std::unexpected(fail("not working " + short_ref + ": " + now.error().message()));
    if (!*now) {
      return std::unexpected(fail("not working " + short_ref + ": " +
                                  ledger::WorkError{ledger::WorkError::NotFound{item.id}}.message()));
    }
    if (!(*now)->has_work_left()) return nothing_left(**now);
    if ((*now)->claimed_by_node != who.node) {
      return std::unexpected(fail(
          "not working " + short_ref + ": " +
          ledger::WorkError{ledger::WorkError::AlreadyClaimed{item.id, (*now)->claimed_by_node}}
              .message()));
    }
    item = std::move(**now);
  } else {
    // The item as claimed: the claim stamp tells this claim from a later one.
    item = std::move(*claimed);
  }
  Run run{db, who, std::move(item), {}, Clock::now() + outcome_window(options), pending};
  // Past the claim every way out hands it back or keeps it on purpose; an
  // allocation that fails (a huge report line, a tight memory limit) takes
  // the normal way out instead of ending the process with the claim held.
  // The unwinding has already freed what the failed step was building.
  try {
    return work_claimed(run, options, role_text, runner);
  } catch (const std::bad_alloc&) {
    return run.give_up("out of memory while working the item — the claim is handed back");
  }
}

}  // namespace work

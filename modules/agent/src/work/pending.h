// Outcomes kept on this node: a clean engine report whose completion the
// ledger could not take (its server out of reach through every retry). The
// claim stays with the node, and a rerun here writes the kept report instead
// of running the engine again.
//
// They live in this user's private directory on the machine (see
// config::run_state_dir), one small JSON file per item, named by a hash of
// the ledger's identity, the node's name and the item's id: every rerun of
// the node finds its report whatever its session store (`--db`), fleet home
// or spelling of the ledger's location. A kept outcome belongs to one
// claim: it is used only while the item is still held by this node under
// the same claim stamp, so an item an operator handed back (and that may
// have changed since) is worked afresh.
//
// The report is kept before the first attempt to write the completion and
// forgotten once the close is confirmed (or refused for good), so no
// interrupt in between loses the engine's work. Reports that can no longer
// be used (their item closed, handed back, claimed by another node or
// gone) are dropped by the next run on the same ledger, so they do not pile
// up. A kept report closes an item without the engine, so the directory is
// a private one (see work/private_dir.h): one that is a link, another
// user's or open to other users is refused.
//
// Earlier versions kept them beside the session store, in
// "<store>.pending/" under a hash of node and id; a report found there is
// still used for its claim.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "ledger/connection.h"
#include "ledger/work.h"
#include "work/report.h"

namespace work {

struct KeptOutcome {
  Report report;
  std::uint64_t duration_ms = 0;
};

// Where the reports of one ledger are kept on this node.
struct KeptReports {
  std::string dir;     // this user's private directory (config::run_state_dir)
  std::string ledger;  // the ledger's identity (ledger::Connection::identity)
  // The earlier versions' "<store>.pending" of this run's session store;
  // none for the in-memory store ("none").
  std::optional<std::string> legacy_dir;
};

// The earlier versions' directory for the session store `db`; none for the
// in-memory store ("none").
std::optional<std::string> pending_dir(const std::string& db);

// Keeps `report` for the claim `item` shows (best effort: the error text, or
// empty when kept).
std::string keep_outcome(const KeptReports& store, const ledger::WorkItem& item,
                         const std::string& node, const Report& report,
                         std::uint64_t duration_ms);

// Whether `dir` may hold kept reports: absent, or a directory of this
// user's, closed to others, that is not a link. The error is a whole
// sentence.
std::expected<void, std::string> pending_dir_usable(const std::string& dir);

// The outcome kept for exactly this claim (ledger, node, item id and claim
// stamp), if any. A file for an earlier claim of the same item is removed.
// The error (a refused directory or file) is a whole sentence.
std::expected<std::optional<KeptOutcome>, std::string> kept_outcome(const KeptReports& store,
                                                                    const ledger::WorkItem& item,
                                                                    const std::string& node);

// Forgets what was kept for `item` (written, or no longer wanted).
void forget_outcome(const KeptReports& store, const ledger::WorkItem& item,
                    const std::string& node);

// Drops this node's reports of the ledger `db` (identity store.ledger)
// whose items no longer hold this node's claim: closed, open, claimed by
// another node, or gone. A report whose item this node still claims is
// left for that item's own rerun. At most `max_reads` items are read;
// the first read that fails ends the sweep (the ledger is away, and the
// run will say so). `except_id` is the item this run works, whose report
// is its own business. Best effort: nothing here fails the run.
void drop_stale_outcomes(ledger::Connection& db, const KeptReports& store,
                         const std::string& node, const std::string& except_id,
                         std::size_t max_reads);

}  // namespace work

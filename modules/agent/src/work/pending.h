// Outcomes kept on this node: a clean engine report whose completion the
// ledger could not take (its server out of reach through every retry). The
// claim stays with the node, and a rerun here writes the kept report instead
// of running the engine again.
//
// They live beside the engine's session store (`work --db`), in
// "<store>.pending/", one small JSON file per item. A kept outcome belongs
// to one claim: it is used only while the item is still held by this node
// under the same claim stamp, so an item an operator handed back (and that
// may have changed since) is worked afresh.
//
// The report is kept before the first attempt to write the completion and
// forgotten once the close is confirmed (or refused for good), so no
// interrupt in between loses the engine's work. A kept report closes an
// item without the engine, so the directory is a private one (see
// work/private_dir.h): one that is a link or another user's is refused.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "ledger/work.h"
#include "work/report.h"

namespace work {

struct KeptOutcome {
  Report report;
  std::uint64_t duration_ms = 0;
};

// The directory for the session store `db`; none for the in-memory store
// ("none"), whose runs keep nothing.
std::optional<std::string> pending_dir(const std::string& db);

// Keeps `report` for the claim `item` shows (best effort: the error text, or
// empty when kept).
std::string keep_outcome(const std::string& dir, const ledger::WorkItem& item,
                         const std::string& node, const Report& report,
                         std::uint64_t duration_ms);

// Whether `dir` may hold kept reports: absent, or a directory of this
// user's that is not a link. The error is a whole sentence.
std::expected<void, std::string> pending_dir_usable(const std::string& dir);

// The outcome kept for exactly this claim (node, item id and claim stamp),
// if any. A file for an earlier claim of the same item is removed. The
// error (a refused directory or file) is a whole sentence.
std::expected<std::optional<KeptOutcome>, std::string> kept_outcome(const std::string& dir,
                                                                    const ledger::WorkItem& item,
                                                                    const std::string& node);

// Forgets what was kept for `item` (written, or no longer wanted).
void forget_outcome(const std::string& dir, const ledger::WorkItem& item, const std::string& node);

}  // namespace work

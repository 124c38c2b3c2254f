// Another session holding an item's row lock for a while, as another
// writer's UPDATE holds it: statements that write the row wait behind it.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "work_world.h"

namespace e2e {

// A session of psql, straight to the world's server (never through a
// relay in front of it), that locks the goal `id` FOR NO KEY UPDATE, holds
// the lock for `seconds`, then commits. Constructed once the lock is held;
// destroyed once it is released.
struct RowLock {
  std::thread holder;
  RowLock(const WorkWorld& w, const std::string& id, int seconds) {
    const std::string marker = w.sb.root() + "/locked-" + id;
    const std::string script = "psql -X -q '" + w.ledger +
                               "' >/dev/null <<'EOF'\nBEGIN;\nSELECT id FROM project_goals WHERE "
                               "id = '" + id + "' FOR NO KEY UPDATE;\n\\! touch '" + marker +
                               "'\nSELECT pg_sleep(" + std::to_string(seconds) + ");\nCOMMIT;\nEOF\n";
    holder = std::thread([&w, script] { (void)w.sb.run_program("/bin/sh", {"-c", script}); });
    EXPECT_TRUE(wait_for_file(marker));
  }
  ~RowLock() { holder.join(); }
  RowLock(const RowLock&) = delete;
  RowLock& operator=(const RowLock&) = delete;
};

}  // namespace e2e

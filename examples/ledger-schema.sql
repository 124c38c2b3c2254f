-- The two ledger tables as far as kestrel-agent reads and writes them. The
-- real ledger is created by `kestrel init` and owned by podium; this file is
-- what the demo, the end-to-end tests and the benchmarks build their
-- throw-away ledgers from, so that they all agree on one layout.
CREATE TABLE IF NOT EXISTS project_goals (
  id TEXT PRIMARY KEY,
  project_key TEXT NOT NULL,
  text TEXT NOT NULL,
  status TEXT NOT NULL DEFAULT 'open',
  acceptance_criteria TEXT,
  origin_host TEXT NOT NULL DEFAULT '',
  target_host TEXT,
  launched_session_id TEXT,
  claimed_by_node TEXT NOT NULL DEFAULT '',
  claimed_session TEXT,
  claimed_at TEXT NOT NULL DEFAULT '',
  shipped_by TEXT,
  shipped_at TEXT,
  created_at REAL NOT NULL,
  updated_at REAL NOT NULL,
  done INTEGER NOT NULL DEFAULT 0,
  assessment_note TEXT,
  last_assessed_at REAL
);
CREATE TABLE IF NOT EXISTS project_todos (
  id TEXT PRIMARY KEY,
  project_key TEXT NOT NULL,
  text TEXT NOT NULL,
  status TEXT NOT NULL DEFAULT 'open',
  origin_host TEXT NOT NULL DEFAULT '',
  claimed_by_node TEXT NOT NULL DEFAULT '',
  claimed_session TEXT,
  claimed_at TEXT NOT NULL DEFAULT '',
  shipped_by TEXT,
  shipped_at TEXT,
  created_at REAL NOT NULL,
  updated_at REAL NOT NULL,
  completed_at REAL
);

-- The ledger on a PostgreSQL server: the two item tables and the three role
-- tables, column for column as in ledger-schema.sql and as the role library
-- creates them in a ledger file (TEXT as text, REAL as double precision,
-- INTEGER as bigint, the same defaults and keys). Load it once per fleet:
--
--   psql "$KESTREL_LEDGER" -v ON_ERROR_STOP=1 -f examples/ledger-schema-postgres.sql
--
-- The routing columns (runner, provider, model) are added by the first node
-- that opens the ledger, as on a file; the last block adds them here too, so
-- that no node ever needs to alter a table the fleet is reading.
CREATE TABLE IF NOT EXISTS project_goals (
  id text PRIMARY KEY,
  project_key text NOT NULL,
  text text NOT NULL,
  status text NOT NULL DEFAULT 'open',
  acceptance_criteria text,
  origin_host text NOT NULL DEFAULT '',
  target_host text,
  launched_session_id text,
  claimed_by_node text NOT NULL DEFAULT '',
  claimed_session text,
  claimed_at text NOT NULL DEFAULT '',
  shipped_by text,
  shipped_at text,
  created_at double precision NOT NULL,
  updated_at double precision NOT NULL,
  done bigint NOT NULL DEFAULT 0,
  assessment_note text,
  last_assessed_at double precision
);
CREATE TABLE IF NOT EXISTS project_todos (
  id text PRIMARY KEY,
  project_key text NOT NULL,
  text text NOT NULL,
  status text NOT NULL DEFAULT 'open',
  origin_host text NOT NULL DEFAULT '',
  claimed_by_node text NOT NULL DEFAULT '',
  claimed_session text,
  claimed_at text NOT NULL DEFAULT '',
  shipped_by text,
  shipped_at text,
  created_at double precision NOT NULL,
  updated_at double precision NOT NULL,
  completed_at double precision
);
CREATE TABLE IF NOT EXISTS profiles (
  id text PRIMARY KEY,
  name text NOT NULL,
  identity text NOT NULL DEFAULT '',
  tags text NOT NULL DEFAULT '',
  created_at double precision NOT NULL,
  updated_at double precision NOT NULL
);
CREATE TABLE IF NOT EXISTS profile_overrides (
  profile_id text NOT NULL,
  harness text NOT NULL,
  text text NOT NULL DEFAULT '',
  PRIMARY KEY (profile_id, harness)
);
CREATE TABLE IF NOT EXISTS profile_skills (
  profile_id text NOT NULL,
  skill_id text NOT NULL,
  PRIMARY KEY (profile_id, skill_id)
);
-- routing columns
ALTER TABLE project_goals ADD COLUMN IF NOT EXISTS runner text NOT NULL DEFAULT '';
ALTER TABLE project_goals ADD COLUMN IF NOT EXISTS provider text NOT NULL DEFAULT '';
ALTER TABLE project_goals ADD COLUMN IF NOT EXISTS model text NOT NULL DEFAULT '';

// `work` through the binary on a real ledger: every way a run can end
// (closed, released, parked, refused before the claim, failed with the claim
// kept), what the engine is given, and what is written back.
#include <gtest/gtest.h>

#include <functional>

#include <nlohmann/json.hpp>

#include "work_world.h"

namespace e2e {
namespace {

using Strings = std::vector<std::string>;
using Json = nlohmann::ordered_json;

// The full id. The ledger and the brief show the ref below, which is its first eight characters.
const std::string kId = "859fdfbc-aaaa-bbbb";
const std::string kRef = "859fdfbc";

// Json is ordered_json, so the keys come back in the order the verb wrote them, and key-order
// checks depend on that.
Strings keys_of(const Json& j) {
  Strings keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  return keys;
}

// The text and one description are padded with spaces. The second action has neither a description
// nor a reason, which exercises the shorter evidence line.
const char* const kCleanReport =
    R"({"ok":true,"text":"  all done  ","model":"m1","session_id":"s1",)"
    R"("actions":[{"tool":"edit","description":" fix bug ","decision":"approved","reason":"ok"},)"
    R"({"tool":"rm","decision":"rejected"}],"verification":{"summary":"tests pass"}})";
// Built from kCleanReport: the trimmed text, then a header with the action count, the rejected
// count, the model and the session. Next comes the verification summary, then one bullet per
// action as "tool: description — decision (reason)", shortened to "rm — rejected" when the
// description and reason are absent.
const char* const kCleanEvidence =
    "all done\n\n— kiln-agent · 2 actions, 1 rejected · m1 · session s1 —\n"
    "• tests pass\n• edit: fix bug — approved (ok)\n• rm — rejected";

// The brief goes to the engine on stdin. The task line comes from the fixture's default task, and
// the criteria come from the goal's acceptance_criteria column.
std::string expected_brief(const std::string& project) {
  return "You are a fleet agent working a filed work item.\n\n"
         "Work ref: 859fdfbc (id 859fdfbc-aaaa-bbbb)\n"
         "Project key: " + project + "\n\n"
         "TASK:\ntask of 859fdfbc-aaaa-bbbb\n\n"
         "ACCEPTANCE CRITERIA:\nit works\n\n"
         "The item is already claimed by this node. Start with `kestrel project overview` to "
         "orient. When the work is DONE and verified, close it with:\n"
         "  kestrel work done 859fdfbc \"<what shipped + evidence>\"\n"
         "If you cannot complete it, record why with `kestrel project progress \"...\"` and say "
         "so clearly in your final message.";
}

TEST(WorkStates, CleanReportClosesTheGoalWithEvidence) {
  WorkWorld w;
  w.goal(kId, {{"acceptance_criteria", std::string("it works")}});
  // A log line and an unrelated JSON object come before the report, and neither may be taken for
  // it.
  w.engine("echo 'thinking…'; echo '{\"not\":\"the report\"}'\n" + prints(kCleanReport));
  // The padded session value is stored verbatim as claimed_session, spaces and all.
  w.sb.set_env("KESTREL_AGENT_SESSION", " sess 7 ");
  // A provider key and the provider variable are set here so the test can show they are removed
  // from the engine's environment while an unrelated variable survives.
  w.sb.set_env("ANTHROPIC_API_KEY", "sk-secret");
  w.sb.set_env("AI_PROVIDER", "somewhere");
  w.sb.set_env("KEEP_ME", "1");

  // The ref matches regardless of case. The announcement echoes it as typed, but the closed line
  // uses the lowercase ref.
  auto r = w.work({"859FDFBC"});
  ASSERT_EQ(r.code, 0) << r.err;
  // Plain output prints the report's text trimmed; the JSON output keeps it raw.
  EXPECT_EQ(r.out, "all done\n");
  const auto err = lines(r.err);
  ASSERT_EQ(err.size(), 2u) << r.err;
  EXPECT_EQ(err[0], "⇢ kiln-agent · work 859FDFBC (--tools ro) …");
  EXPECT_TRUE(err[1].starts_with("⇠ closed 859fdfbc · ") &&
              err[1].ends_with("ms · evidence in the ledger"))
      << err[1];

  EXPECT_EQ(w.sb.argv_of("kiln-agent"),
            (Strings{"--tools", "ro", "--json", "--cwd", w.project, "--db",
                     w.sb.home() + "/.local/share/kiln-agent/agent.db", "--scope", "fleet"}));
  EXPECT_EQ(w.sb.stdin_of("kiln-agent"), expected_brief(w.project));
  EXPECT_EQ(w.sb.cwd_of("kiln-agent"), w.project);
  const auto env = w.sb.env_of("kiln-agent");
  EXPECT_FALSE(env.contains("ANTHROPIC_API_KEY"));
  EXPECT_FALSE(env.contains("AI_PROVIDER"));
  EXPECT_EQ(env.at("KEEP_ME"), "1");

  const Row row = w.goal_row(kId);
  EXPECT_EQ(text_of(row, "status"), "met");
  // done is stored as a real number, so it is compared as 1.0.
  EXPECT_EQ(real_of(row, "done"), 1.0);
  EXPECT_EQ(text_of(row, "assessment_note"), kCleanEvidence);
  EXPECT_EQ(text_of(row, "shipped_by"), "test-node");
  EXPECT_EQ(text_of(row, "claimed_by_node"), "test-node");
  // The claim is stamped with the session from the environment, untrimmed.
  EXPECT_EQ(text_of(row, "claimed_session"), " sess 7 ");
}

TEST(WorkStates, ClosedJsonHasTheDocumentedKeysInOrder) {
  WorkWorld w;
  w.todo(kId);
  w.engine(prints(kCleanReport));
  auto r = w.work({kId, "--json"});
  ASSERT_EQ(r.code, 0) << r.err;
  ASSERT_EQ(lines(r.out).size(), 1u);
  const Json j = Json::parse(r.out);
  EXPECT_EQ(keys_of(j), (Strings{"ok", "id", "ref", "closed", "released", "cwd", "text", "model",
                                 "session_id", "actions", "evidence", "failure", "duration_ms"}));
  EXPECT_EQ(j["ok"], true);
  EXPECT_EQ(j["id"], kId);
  EXPECT_EQ(j["ref"], kRef);
  EXPECT_EQ(j["closed"], true);
  EXPECT_EQ(j["released"], false);
  EXPECT_EQ(j["cwd"], w.project);
  // The padding survives here, unlike on plain stdout.
  EXPECT_EQ(j["text"], "  all done  ");
  EXPECT_EQ(j["model"], "m1");
  EXPECT_EQ(j["session_id"], "s1");
  // actions is a count of the report's array, not the array itself.
  EXPECT_EQ(j["actions"], 2);
  EXPECT_EQ(j["evidence"], kCleanEvidence);
  EXPECT_TRUE(j["failure"].is_null());
  EXPECT_TRUE(j["duration_ms"].is_number_unsigned());
  // In JSON mode the closed line is left out of stderr.
  EXPECT_EQ(lines(r.err).size(), 1u) << "only the announcement in JSON mode: " << r.err;

  const Row row = w.todo_row(kId);
  EXPECT_EQ(text_of(row, "status"), "done");
  EXPECT_EQ(text_of(row, "shipped_by"), "test-node");
  EXPECT_GT(real_of(row, "completed_at"), 0.0);
}

TEST(WorkStates, AClaimThisNodeHoldsIsWorkedOn) {
  WorkWorld w;
  w.goal(kId, {{"claimed_by_node", std::string("test-node")},
               {"claimed_at", std::string("2025-01-01T00:00:00.000Z")}});
  w.engine(prints(kCleanReport));
  auto r = w.work({kRef});
  ASSERT_EQ(r.code, 0) << r.err;
  const Row row = w.goal_row(kId);
  EXPECT_EQ(text_of(row, "status"), "met");
  // A claim this node already holds is reused and not restamped: claimed_at keeps its old value.
  EXPECT_EQ(text_of(row, "claimed_at"), "2025-01-01T00:00:00.000Z");
}

// Every failure after the claim hands it back, with the reason.
TEST(WorkStates, GiveUpsReleaseTheClaim) {
  struct Case {
    std::string body;
    std::string failure;
  };
  const std::string clean_line = R"({"ok":true,"text":"fine"})";
  // A non-zero exit reports the trimmed stderr. Output without JSON quotes its last line. An
  // errors array is joined with "; ", with null shown empty and 3 shown as text. Exit 3 without a
  // parked notice is an ordinary failure. A null parked value is no park, and with no stderr the
  // printed line becomes the reason. A report's error field wins over the generic reason.
  const std::vector<Case> cases = {
      {"echo half-way; echo ' boom ' >&2; exit 1", "engine run failed: boom"},
      {"echo 'no json here'", "the engine printed no JSON result (ran with --json). Last output: "
                              "no json here"},
      {prints(R"({"ok":true,"text":"t","errors":["e1",null,3]})"), "e1; ; 3"},
      {prints(R"({"ok":false,"refusal":"not mine"})"), "refused: not mine"},
      {prints(R"({"ok":false})"), "the engine reported failure without saying why"},
      {"echo 'staged, but no notice'; echo 'needs approval' >&2; exit 3",
       "engine run failed: needs approval"},
      {prints(R"({"ok":true,"parked":null})", 1), "engine run failed: " +
                                                      std::string(R"({"ok":true,"parked":null})")},
      {prints(R"({"ok":false,"error":"bad tool"})", 2), "engine run failed: bad tool"},
  };
  for (const auto& c : cases) {
    WorkWorld w;
    w.goal(kId);
    w.engine(c.body);
    auto r = w.work({kRef});
    // A failure after the claim exits with 1, not the 2 used for refusals.
    EXPECT_EQ(r.code, 1) << c.failure << "\n" << r.err;
    EXPECT_EQ(r.out, "") << c.failure;
    const auto err = lines(r.err);
    // The three lines are the announcement, the reason and the release notice; no closed line
    // appears.
    ASSERT_EQ(err.size(), 3u) << r.err;
    EXPECT_EQ(err[1], "kestrel-agent: 859fdfbc not closed: " + c.failure);
    EXPECT_EQ(err[2], "(claim released — the item is open again)");
    const Row row = w.goal_row(kId);
    EXPECT_EQ(text_of(row, "status"), "open") << c.failure;
    EXPECT_EQ(text_of(row, "claimed_by_node"), "") << c.failure;
    // A release clears claimed_by_node to empty text but sets claimed_session to NULL.
    EXPECT_TRUE(is_null(row, "claimed_session")) << c.failure;
  }
}

TEST(WorkStates, NotClosedJsonKeepsTheReport) {
  WorkWorld w;
  w.goal(kId);
  // ok is true, but the error field still fails the run.
  w.engine(prints(R"({"ok":true,"text":"t","model":"m","actions":[1,2,3],"error":"late"})"));
  auto r = w.work({kRef, "--json"});
  EXPECT_EQ(r.code, 1) << r.err;
  const Json j = Json::parse(r.out);
  EXPECT_EQ(j["ok"], false);
  EXPECT_EQ(j["closed"], false);
  EXPECT_EQ(j["released"], true);
  EXPECT_EQ(j["text"], "t");
  EXPECT_EQ(j["model"], "m");
  // The actions count comes from the array's length, here 3, whatever its elements are.
  EXPECT_EQ(j["actions"], 3);
  // Evidence is empty because nothing was closed, though the report's other fields are kept.
  EXPECT_EQ(j["evidence"], "");
  EXPECT_EQ(j["failure"], "late");
}

TEST(WorkStates, ParkedRunKeepsTheClaimAndPrintsTheNotice) {
  WorkWorld w;
  w.goal(kId);
  // The notice holds non-ASCII text and a number, and it must appear on stdout byte for byte.
  const std::string parked = R"({"action_id":"A1","session_id":"S1","why":["ü",2]})";
  // Exit 3 together with a parked line makes the run a park. The JSON line and the stderr written
  // after the notice do not change that.
  w.engine("echo 'staging'\necho '{\"parked\":" + parked +
           "}'\necho '{\"other\":1}'\necho 'more log' >&2\nexit 3");
  // A blank session variable is not used: the claim's session falls back to "kiln-agent".
  w.sb.set_env("KESTREL_AGENT_SESSION", "  ");

  auto r = w.work({kRef, "--approvals", "park"});
  ASSERT_EQ(r.code, 3) << r.err;
  ASSERT_EQ(lines(r.out).size(), 1u) << r.out;
  const Json j = Json::parse(r.out);
  EXPECT_EQ(keys_of(j), (Strings{"ok", "parked", "id", "ref", "duration_ms"}));
  EXPECT_TRUE(r.out.starts_with(R"({"ok":false,"parked":)" + parked + R"(,"id":")" + kId +
                                R"(","ref":"859fdfbc","duration_ms":)"))
      << r.out;
  const Strings err = lines(r.err);
  ASSERT_GE(err.size(), 2u) << r.err;
  // The second-to-last line gives the general resume hint. The last line builds the exact command
  // from the full id and the notice's action and session.
  EXPECT_EQ(err[err.size() - 2],
            "⇠ parked 859fdfbc — an action awaits the operator; resume with --resume-action <id> "
            "--session <id> --decision approve|deny");
  EXPECT_EQ(err.back(),
            "note: resume with: kestrel agent work 859fdfbc-aaaa-bbbb --resume-action A1 --session "
            "S1 --decision approve|deny");
  const Strings argv = w.sb.argv_of("kiln-agent");
  // --approvals is passed to the engine, at the end of its argv.
  EXPECT_EQ(Strings(argv.end() - 2, argv.end()), (Strings{"--approvals", "park"}));
  Row row = w.goal_row(kId);
  EXPECT_EQ(text_of(row, "claimed_by_node"), "test-node");
  EXPECT_EQ(text_of(row, "claimed_session"), "kiln-agent");
  // A park keeps the claim but leaves the status open.
  EXPECT_EQ(text_of(row, "status"), "open");

  // Parked again with --json: the object alone on stdout, no parked line.
  r = w.work({kRef, "--approvals", "park", "--json"});
  ASSERT_EQ(r.code, 3) << r.err;
  EXPECT_EQ(Json::parse(r.out)["parked"], Json::parse(parked));
  EXPECT_EQ(lines(r.err).size(), 1u) << r.err;

  // The resume: the claim passes, the verdict replaces the brief.
  w.engine(prints(kCleanReport));
  // The claim is still this node's, so the resume passes the claim check.
  r = w.work({kRef, "--resume-action", "A1", "--session", "S1", "--decision", "approve"});
  ASSERT_EQ(r.code, 0) << r.err;
  // The resume flags follow the store flags, and --approvals is not repeated.
  EXPECT_EQ(w.sb.argv_of("kiln-agent"),
            (Strings{"--tools", "ro", "--json", "--cwd", w.project, "--db",
                     w.sb.home() + "/.local/share/kiln-agent/agent.db", "--scope", "fleet",
                     "--confirm-action", "A1", "--session", "S1", "--decision", "approve"}));
  // A resume sends no brief: the engine gets an empty stdin.
  EXPECT_EQ(w.sb.stdin_of("kiln-agent"), "");
  row = w.goal_row(kId);
  EXPECT_EQ(text_of(row, "status"), "met");
  EXPECT_EQ(text_of(row, "assessment_note"), kCleanEvidence);
}

// Failures before the claim leave the ledger as it was and never start the
// engine.
TEST(WorkStates, RefusalsBeforeTheClaim) {
  struct Case {
    std::string what;
    // This callback files whatever the case needs into the ledger; the unknown case files nothing.
    std::function<void(const WorkWorld&)> file;
    std::string ref;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"unknown", [](const WorkWorld&) {}, "zzz",
       "no work item 'zzz' — `kestrel work list` shows what is open"},
      {"todo in progress",
       [](const WorkWorld& w) { w.todo(kId, {{"status", std::string("in_progress")}}); }, kRef,
       "859fdfbc is in_progress — nothing left to work (a closed item keeps its claim)"},
      {"met goal", [](const WorkWorld& w) { w.goal(kId, {{"status", std::string("met")}}); },
       kRef, "859fdfbc is met — nothing left to work (a closed item keeps its claim)"},
      {"another node's claim",
       [](const WorkWorld& w) { w.goal(kId, {{"claimed_by_node", std::string("other-node")}}); },
       kRef,
       "not working 859fdfbc: claim missed: 859fdfbc-aaaa-bbbb is already claimed by "
       "other-node — pick another item from `kestrel work list`"},
      {"unclaimed goal in progress",
       [](const WorkWorld& w) { w.goal(kId, {{"status", std::string("in_progress")}}); }, kRef,
       "not working 859fdfbc: claim missed: 859fdfbc-aaaa-bbbb is not claimable "
       "(status=in_progress, launched_session=) — only open, unlaunched, unclaimed items can be "
       "claimed"},
      {"launched goal",
       [](const WorkWorld& w) { w.goal(kId, {{"launched_session_id", std::string("L1")}}); },
       kRef,
       "not working 859fdfbc: claim missed: 859fdfbc-aaaa-bbbb is not claimable (status=open, "
       "launched_session=L1) — only open, unlaunched, unclaimed items can be claimed"},
      {"ambiguous",
       [](const WorkWorld& w) {
         w.goal("ab12cdef-1");
         w.goal("ab12cdef-2");
       },
       "AB12", "work id 'AB12' is ambiguous — matches 2 items: ab12cdef, ab12cdef"},
  };
  for (const auto& c : cases) {
    WorkWorld w;
    c.file(w);
    w.engine(prints(kCleanReport));
    // The rows are snapshotted before the run so the test can prove the refusal wrote nothing; an
    // absent row compares as an empty one.
    const Row goal_before = w.goal_row(kId), todo_before = w.todo_row(kId);
    auto r = w.work({c.ref});
    EXPECT_EQ(r.code, 2) << c.what;
    EXPECT_EQ(r.out, "") << c.what;
    const auto err = lines(r.err);
    // The two lines are the announcement and the refusal; the ref is echoed as typed.
    ASSERT_EQ(err.size(), 2u) << c.what << ": " << r.err;
    EXPECT_EQ(err[0], "⇢ kiln-agent · work " + c.ref + " (--tools ro) …");
    EXPECT_EQ(err[1], "kestrel-agent: " + c.err) << c.what;
    EXPECT_FALSE(w.sb.ran("kiln-agent")) << c.what;
    EXPECT_EQ(w.goal_row(kId), goal_before) << c.what;
    EXPECT_EQ(w.todo_row(kId), todo_before) << c.what;
  }
}

TEST(WorkStates, SetUpFailuresReleaseWithoutRunningTheEngine) {
  struct Case {
    std::string what;
    std::string project_key;
    Strings extra;
    bool install_engine;
    std::string failure;
    std::string cwd;
  };
  const std::string missing = "/nonexistent-kestrel-dir";
  // "PROJECT" in a failure stands for the goal's project key. In the first case --cwd overrides an
  // existing project, and in the second the key itself names a missing directory. The third
  // reports the project directory as cwd.
  const std::vector<Case> cases = {
      {"--cwd missing", "", {"--cwd", missing}, true,
       "project directory " + missing + " (from key PROJECT) does not exist — pass --cwd", missing},
      {"project key missing", missing, {}, true,
       "project directory " + missing + " (from key " + missing + ") does not exist — pass --cwd",
       missing},
      {"engine not installed", "", {}, false, "`kiln-agent` is not installed on this node",
       "PROJECT"},
  };
  for (const auto& c : cases) {
    WorkWorld w;
    // An empty project_key in a case means the world's real project directory.
    const std::string key = c.project_key.empty() ? w.project : c.project_key;
    w.goal(kId, {{"project_key", key}});
    if (c.install_engine) w.engine(prints(kCleanReport));
    Strings args = {kRef, "--json"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    auto r = w.work(args);
    EXPECT_EQ(r.code, 1) << c.what << ": " << r.err;
    const Json j = Json::parse(r.out);
    std::string failure = c.failure;
    // The 7-character placeholder is replaced by the key actually filed.
    if (auto at = failure.find("PROJECT"); at != std::string::npos) failure.replace(at, 7, key);
    EXPECT_EQ(j["failure"], failure) << c.what;
    EXPECT_EQ(j["cwd"], c.cwd == "PROJECT" ? w.project : c.cwd) << c.what;
    EXPECT_EQ(j["released"], true) << c.what;
    // The engine never ran, so the duration is exactly 0.
    EXPECT_EQ(j["duration_ms"], 0) << c.what;
    EXPECT_FALSE(w.sb.ran("kiln-agent")) << c.what;
    // The claim taken before the set-up failure has been released, so the item is left unclaimed.
    EXPECT_EQ(text_of(w.goal_row(kId), "claimed_by_node"), "") << c.what;
  }
}

// The role is resolved before the claim: a mistyped one leaves nothing
// claimed, and any node may take the item.
TEST(WorkStates, UnresolvedRoleFailsBeforeTheClaim) {
  WorkWorld w;
  w.goal(kId, {{"acceptance_criteria", std::string("it works")}});
  w.engine(prints(kCleanReport));
  // The role lookup fails first, so no claim is ever taken.
  auto r = w.work({kRef, "--role", "reviewer"});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(lines(r.err).back(),
            "kestrel-agent: no role matching 'reviewer' — `kestrel role list` shows the library");
  EXPECT_FALSE(w.sb.ran("kiln-agent"));
  EXPECT_EQ(text_of(w.goal_row(kId), "claimed_by_node"), "");

  // The failed lookup created the role tables; file the role and rerun:
  // the role leads the brief.
  exec_sql(w.ledger,
           "INSERT INTO profiles VALUES ('reviewer','Reviewer','Be careful.\n\n','',0,0);"
           "INSERT INTO profile_overrides VALUES ('reviewer','Kiln-Agent','  only kiln  ');");
  // The role is found regardless of case: REVIEWER matches the 'reviewer' row.
  r = w.work({kRef, "--role", "REVIEWER"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(w.sb.stdin_of("kiln-agent"),
            "Be careful.\n\nonly kiln\n\n--- the above is your standing role; below is this "
            "specific job ---\n\n" +
                expected_brief(w.project));
}

TEST(WorkStates, ResumeNeverLooksTheRoleUp) {
  WorkWorld w;
  w.goal(kId, {{"claimed_by_node", std::string("test-node")}});
  w.engine(prints(kCleanReport));
  // An unknown role would fail a normal run, but this resume still exits 0; reject reaches the
  // engine as deny.
  auto r = w.work({kRef, "--role", "nope", "--resume-action", "A", "--session", "S", "--decision",
                   "reject"});
  ASSERT_EQ(r.code, 0) << r.err;
  const Strings argv = w.sb.argv_of("kiln-agent");
  EXPECT_EQ(argv.back(), "deny");
}

// A completion that misses after a clean report keeps the claim: the item
// was closed by someone else, or the claim moved.
TEST(WorkStates, CloseFailureAfterACleanReportKeepsTheClaim) {
  WorkWorld w;
  w.goal(kId);
  // sql_line builds a script line that writes to the ledger. Here the engine marks the goal met by
  // another node, so the close sees met -> met.
  w.engine(w.sql_line("UPDATE project_goals SET status='met', shipped_by='elsewhere' WHERE id='" +
                      kId + "'") +
           "\n" + prints(kCleanReport));
  auto r = w.work({kRef});
  // A close that fails after a clean report exits with 2, and the claim is not released.
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(lines(r.err).back(),
            "kestrel-agent: the run finished but the close failed: invalid transition for " + kId +
                ": met -> met — allowed: goal open -> in_progress -> met, todo open -> done");
  const Row row = w.goal_row(kId);
  EXPECT_EQ(text_of(row, "claimed_by_node"), "test-node");
  // The other node's shipped_by stays; the failed close wrote nothing.
  EXPECT_EQ(text_of(row, "shipped_by"), "elsewhere");
}

// The brief tells the engine to run `kestrel work done` itself; when it did
// (or another run on this node did), the item is closed and keeps its claim,
// and what is reported is the evidence the ledger holds, not this run's,
// which was never written.
TEST(WorkStates, AnItemAlreadyClosedFromThisNodeReportsTheLedgersEvidence) {
  struct Case {
    std::string what;
    bool goal;
    std::string note_sql;  // the assessment_note the engine stores
    std::string trailer;   // after "⇠ closed 859fdfbc · …ms · "
    std::string evidence;  // the JSON's
  };
  const std::vector<Case> cases = {
      {"goal with a note", true, "'by the engine\n\x1b[2J'",
       "already closed from this node; the ledger's evidence: \"by the engine\\u{a}\\u{1b}[2J\"",
       "by the engine\n\x1b[2J"},
      {"goal without a note", true, "NULL", "already closed from this node; no evidence in the ledger",
       ""},
      {"todo", false, "", "already closed from this node; no evidence in the ledger", ""},
  };
  for (const auto& c : cases) {
    // Each case runs twice, in plain mode and in JSON mode, each time on a fresh world.
    for (const bool json : {false, true}) {
      const std::string what = c.what + (json ? " (json)" : "");
      WorkWorld w;
      std::string close_it;
      if (c.goal) {
        w.goal(kId);
        // shipped_by 'test-node' is what makes the close count as from this node, unlike the
        // 'elsewhere' close above.
        close_it = w.sql_line("UPDATE project_goals SET status='met', done=1, "
                              "shipped_by='test-node', assessment_note=" + c.note_sql +
                              " WHERE id='" + kId + "'");
      } else {
        w.todo(kId);
        close_it = w.sql_line("UPDATE project_todos SET status='done', shipped_by='test-node' "
                              "WHERE id='" + kId + "'");
      }
      w.engine(close_it + "\n" + prints(kCleanReport));
      auto r = w.work(json ? Strings{kRef, "--json"} : Strings{kRef});
      ASSERT_EQ(r.code, 0) << what << "\n" << r.err;
      if (json) {
        const Json j = Json::parse(r.out);
        EXPECT_EQ(j["closed"], true) << what;
        EXPECT_EQ(j["released"], false) << what;
        EXPECT_EQ(j["evidence"], c.evidence) << what;
      } else {
        // stdout still prints this run's trimmed text, though the evidence reported comes from the
        // ledger.
        EXPECT_EQ(r.out, "all done\n") << what;
        const std::string last = lines(r.err).back();
        EXPECT_TRUE(last.starts_with("⇠ closed 859fdfbc · ") &&
                    last.ends_with("ms · " + c.trailer))
            << what << ": " << last;
      }
      const Row row = c.goal ? w.goal_row(kId) : w.todo_row(kId);
      EXPECT_EQ(text_of(row, "claimed_by_node"), "test-node") << what;
      if (c.goal) {
        // The ledger's note is left as the engine wrote it, so this run's evidence never replaces
        // it.
        EXPECT_EQ(text_of(row, "assessment_note"), c.evidence) << what;
      }
    }
  }
}

TEST(WorkStates, ATodoClosedByThisRunDoesNotClaimStoredEvidence) {
  WorkWorld w;
  w.todo(kId);
  w.engine(prints(kCleanReport));
  auto r = w.work({kRef});
  ASSERT_EQ(r.code, 0) << r.err;
  const std::string last = lines(r.err).back();
  EXPECT_TRUE(last.ends_with("ms · a todo keeps no evidence in the ledger")) << last;
}

// Closed during the run is closed, whatever the engine said afterwards.
TEST(WorkStates, AFailedRunAfterTheEngineClosedTheItemSaysItWasClosed) {
  WorkWorld w;
  w.goal(kId);
  // The engine closes the goal from this node and then fails; the close wins over the failure.
  w.engine(w.sql_line("UPDATE project_goals SET status='met', shipped_by='test-node' WHERE id='" +
                      kId + "'") +
           "\necho crashed >&2; exit 1");
  auto r = w.work({kRef});
  EXPECT_EQ(r.code, 1);
  const auto err = lines(r.err);
  ASSERT_EQ(err.size(), 3u) << r.err;
  // The message names the new status and appends the engine's failure.
  EXPECT_EQ(err[1], "kestrel-agent: 859fdfbc was closed during the run (now met), but the engine "
                    "reported: engine run failed: crashed");
  EXPECT_EQ(err[2], "(a closed item keeps its claim)");
  EXPECT_EQ(text_of(w.goal_row(kId), "claimed_by_node"), "test-node");
}

TEST(WorkStates, AReleaseThatFailsIsWarnedAboutAndNotCalledUnclaimed) {
  WorkWorld w;
  w.goal(kId);
  // The engine moves the claim to another node and fails, so the release afterwards misses.
  w.engine(w.sql_line("UPDATE project_goals SET claimed_by_node='thief' WHERE id='" + kId + "'") +
           "\necho boom >&2; exit 1");
  auto r = w.work({kRef});
  EXPECT_EQ(r.code, 1);
  const auto err = lines(r.err);
  // Four lines: the announcement, the release warning, the reason and the note about the failed
  // release.
  ASSERT_EQ(err.size(), 4u) << r.err;
  EXPECT_EQ(err[1], "kestrel-agent: could not release the claim on " + kId +
                        ": claim missed: " + kId +
                        " is already claimed by thief — pick another item from `kestrel work "
                        "list`");
  EXPECT_EQ(err[2], "kestrel-agent: 859fdfbc not closed: engine run failed: boom");
  EXPECT_EQ(err[3], "(the claim could not be released — see the warning above)");
  // The failed release leaves the other node's claim untouched.
  EXPECT_EQ(text_of(w.goal_row(kId), "claimed_by_node"), "thief");
}

TEST(WorkStates, DeadlineEndsTheRunAndReleases) {
  WorkWorld w;
  w.goal(kId);
  w.engine("echo started; sleep 30");
  // A one-second deadline ends an engine that would otherwise sleep for 30 seconds.
  auto r = w.work({kRef, "--timeout", "1", "--json"});
  EXPECT_EQ(r.code, 1) << r.err;
  const Json j = Json::parse(r.out);
  EXPECT_EQ(j["released"], true);
  EXPECT_TRUE(j["failure"].get<std::string>().starts_with("engine run failed: ")) << j["failure"];
  // The duration covers at least the full deadline.
  EXPECT_GE(j["duration_ms"].get<int>(), 1000);
}

}  // namespace
}  // namespace e2e

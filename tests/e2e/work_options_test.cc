// `work` options: their errors in the order they are checked (all before
// the ledger is opened), and how accepted values reach the engine.
#include <gtest/gtest.h>

#include "work_world.h"

namespace e2e {
namespace {

using Strings = std::vector<std::string>;

const std::string kId = "859fdfbc-aaaa-bbbb";
const char* const kReport = R"({"ok":true,"text":"done"})";

// Expected for both `--tools yolo` and `--tools all`, so the two spellings reach the same refusal
// and carry the same advice.
const std::string kYolo =
    "--tools yolo is not available to `agent work`: an unattended run may not skip every "
    "guardrail. Use ro (default) or rw, or drive it by hand with `kestrel agent run`";
// Reported whenever one or two of the three resume flags appear without the rest, whichever two
// they are.
const std::string kResume =
    "a resume needs all three: --resume-action <id> --session <id> --decision approve|deny";

// Each case also carries the errors of every later check, so only the
// first one in the checking order may be reported. No ledger exists, so a
// check that reached the ledger would say so instead.
TEST(WorkOptions, ErrorsComeInCheckingOrderBeforeTheLedger) {
  // The stub engine only exits 0, so any case that wrongly got as far as starting it is caught by
  // the ran() check after the loop.
  Sandbox sb;
  sb.stub("kiln-agent", "exit 0");
  // This file is never created, so the one case that passes every option check fails on the
  // missing ledger instead, which proves that all the option checks run before the ledger is
  // opened.
  const std::string ledger = sb.root() + "/no-ledger.db";
  sb.set_env("KESTREL_LEDGER", ledger);
  // The unknown-lane wording is taken from `run` rather than written out, so the `work` case below
  // is held to the lane lookup's own message.
  const std::string no_lane = sb.run({"run", "--lane", "nosuch", "q"}).err;
  ASSERT_TRUE(no_lane.starts_with("kestrel-agent: unknown lane 'nosuch'")) << no_lane;

  // Each of these values fails a check that comes after the id, tools, lane and timeout checks.
  // When they are appended to an earlier case, a wrong checking order would report one of them
  // instead of the expected error.
  const Strings later = {"--max-iterations", "0", "--approvals", "Park", "--decision", "maybe",
                         "--resume-action", "a1"};
  // head is taken by value, so each call returns a fresh copy with `later` appended and leaves the
  // caller's list alone.
  auto with_later = [&](Strings head) {
    head.insert(head.end(), later.begin(), later.end());
    return head;
  };
  struct Case {
    Strings args;
    std::string err;
  };
  // The substr drops the 15-character "kestrel-agent: " prefix and the trailing newline. An empty
  // or blank id counts as missing, and the missing id outranks everything else. Modes are
  // lowercased before they are reported. "2h" passes, so the max-iterations error follows. The
  // limit is 4294967295: one more is refused, but the last case accepts that value.
  const std::vector<Case> cases = {
      {{}, "work <id> — a ref from `kestrel work list`"},
      {{""}, "work <id> — a ref from `kestrel work list`"},
      {{" \t"}, "work <id> — a ref from `kestrel work list`"},
      {{"--json", "--tools", "yolo"}, "work <id> — a ref from `kestrel work list`"},
      {with_later({"X", "--tools", "yolo", "--lane", "nosuch"}), kYolo},
      {with_later({"X", "--tools", "all"}), kYolo},
      {with_later({"X", "--tools", "Read-Only", "--lane", "nosuch"}),
       "unknown --tools mode 'read-only' — pick one of: none, ro, rw, yolo"},
      {with_later({"X", "--tools", "rw", "--lane", "nosuch"}), no_lane.substr(15, no_lane.size() - 16)},
      {with_later({"X", "--lane", "claude"}),
       "lane 'claude' runs the 'claude-native' harness, which cannot work a ledger item — the "
       "work lane needs the in-house loop, whose --json/--db/--scope/--approvals flags no other "
       "harness accepts. Pick a kiln-agent lane, or add --harness kiln-agent if the route serves "
       "it."},
      {with_later({"X", "--timeout", "abc"}),
       "--timeout needs a positive whole number of seconds, optionally with a unit s, m or h "
       "(90, 5m, 1h), got 'abc'"},
      {with_later({"X", "--timeout", "2h"}), "--max-iterations needs a positive integer, got '0'"},
      {{"X", "--max-iterations", "-3", "--approvals", "Park"},
       "--max-iterations needs a positive integer, got '-3'"},
      {{"X", "--max-iterations", "+"}, "--max-iterations needs a positive integer, got '+'"},
      {{"X", "--max-iterations", "4294967296"},
       "--max-iterations needs a positive integer, got '4294967296'"},
      {{"X", "--approvals", "Park", "--decision", "maybe", "--resume-action", "a1"},
       "--approvals Park: expected park or reject"},
      {{"X", "--decision", "maybe", "--resume-action", "a1"},
       "--decision maybe: expected approve or deny"},
      {{"X", "--resume-action", "a1", "--decision", "approve"}, kResume},
      {{"X", "--resume-action", "a1", "--session", "s1"}, kResume},
      {{"X", "--session", "s1", "--decision", "reject"}, kResume},
      {{"X", "--session", "s1", "--max-iterations", "4294967295"},
       "no ledger at " + ledger + " — run `kestrel init` first"},
  };
  // Every case runs as `work <args>`; the verb name is prepended here rather than written into
  // each case.
  for (const auto& c : cases) {
    Strings args = c.args;
    args.insert(args.begin(), "work");
    auto r = sb.run(args);
    // Every option error exits with 2 and prints nothing on stdout, whatever it concerns.
    EXPECT_EQ(r.code, 2) << c.err;
    EXPECT_EQ(r.out, "") << c.err;
    // The whole of stderr is compared, so the error must be the only line: no announcement or
    // other output comes before it.
    EXPECT_EQ(r.err, "kestrel-agent: " + c.err + "\n");
  }
  EXPECT_FALSE(sb.ran("kiln-agent"));
}

TEST(WorkOptions, AcceptedValuesReachTheEngine) {
  struct Case {
    Strings args;
    // The placeholders are swapped for the real paths in the loop below.
    Strings argv;  // PROJECT and XDG stand for the sandbox's paths
  };
  // This prefix starts every engine argv that carries no --model.
  const Strings head = {"--tools", "ro", "--json", "--cwd", "PROJECT"};
  // With no --db given, the session store defaults to kiln-agent/agent.db under XDG_DATA_HOME.
  const Strings store = {"--db", "XDG/kiln-agent/agent.db", "--scope", "fleet"};
  auto cat = [](Strings a, const Strings& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  // In case one, --model moves ahead of --tools, "+7" reaches the engine as "7", --db none passes
  // through unchanged and --approvals reject is not forwarded. A lone --session is dropped. A
  // resume becomes --confirm-action, and reject is sent as deny.
  const std::vector<Case> cases = {
      {{"--tools", "rw", "--model", "m", "--max-iterations", "+7", "--approvals", "reject", "--db",
        "none"},
       {"--model", "m", "--tools", "rw", "--json", "--cwd", "PROJECT", "--db", "none", "--scope",
        "fleet", "--max-iterations", "7"}},
      {{"--session", "s1"}, cat(head, store)},
      {{"--resume-action", "a1", "--session", "s1", "--decision", "reject"},
       cat(cat(head, store), {"--confirm-action", "a1", "--session", "s1", "--decision", "deny"})},
  };
  for (const auto& c : cases) {
    WorkWorld w;
    // The item already holds this node's claim, so every case can be worked, the resume included.
    w.goal(kId, {{"claimed_by_node", std::string("test-node")}});
    w.engine(prints(kReport));
    const std::string xdg = w.sb.root() + "/xdg";
    w.sb.set_env("XDG_DATA_HOME", xdg);
    Strings args = {kId};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = w.work(args);
    ASSERT_EQ(r.code, 0) << r.err;
    Strings expected;
    for (std::string t : c.argv) {
      if (t == "PROJECT") t = w.project;
      // Only the three letters are replaced, so the slash after "XDG" stays:
      // "XDG/kiln-agent/agent.db" becomes "<xdg>/kiln-agent/agent.db".
      if (t.starts_with("XDG/")) t.replace(0, 3, xdg);
      expected.push_back(t);
    }
    EXPECT_EQ(w.sb.argv_of("kiln-agent"), expected);
  }
}

TEST(WorkOptions, AKilnLaneRunsWithItsEnvironmentAndTheModelOverride) {
  WorkWorld w;
  w.goal(kId);
  w.engine(prints(kReport));
  // The inherited value must lose to --model, which on a lane reaches the engine through its
  // environment rather than its argv.
  w.sb.set_env("AGENT_MODEL", "inherited");
  auto r = w.work({kId, "--lane", "local", "--model", "override", "--tools", "rw"});
  ASSERT_EQ(r.code, 0) << r.err;
  // The announcement names the lane, the model the lane is configured with, the ref as typed and
  // the tools mode.
  EXPECT_EQ(lines(r.err).at(0), "⇢ local · gemma4:12b · work " + kId + " (--tools rw) …");
  // No --model appears in the argv here, unlike a run without a lane. The store falls back to the
  // home directory's default because XDG_DATA_HOME is not set in this world.
  EXPECT_EQ(w.sb.argv_of("kiln-agent"),
            (Strings{"--tools", "rw", "--json", "--cwd", w.project, "--db",
                     w.sb.home() + "/.local/share/kiln-agent/agent.db", "--scope", "fleet"}));
  const auto env = w.sb.env_of("kiln-agent");
  EXPECT_EQ(env.at("AGENT_MODEL"), "override");
  // The lane also supplies its provider and a config of its own in the engine's environment.
  EXPECT_EQ(env.at("AI_PROVIDER"), "ollama-local");
  EXPECT_FALSE(env.at("AGENT_BYO_CONFIG").empty());

  // The reference may stand after the options: --lane still takes its value.
  r = w.work({"--lane", "local", kId});
  // The second run passes no --tools, so the mode falls back to ro.
  EXPECT_EQ(lines(r.err).at(0), "⇢ local · gemma4:12b · work " + kId + " (--tools ro) …");
}

}  // namespace
}  // namespace e2e

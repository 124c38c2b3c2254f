// The command line as a user types it: every verb reads options the same
// way, a value is never taken for an item, an engine or a prompt, and a
// mistake is a usage error that names it, with nothing started and no item
// claimed. One row per command line: exit status, standard output, the
// start of standard error, and what the engine received (or that it never
// ran) or which item was claimed.
#include <gtest/gtest.h>

#include <optional>

#include "work_world.h"

namespace e2e {
namespace {

using Strings = std::vector<std::string>;

const std::string kBadTimeout =
    "kestrel-agent: --timeout needs a positive whole number of seconds, optionally with a unit "
    "s, m or h (90, 5m, 1h), got '";

struct RunRow {
  Strings args;
  std::optional<std::string> input;  // standard input; closed at once when absent
  int code;
  std::string err_start;
  std::optional<std::string> prompt;  // what the engine read; nullopt: it never ran
  Strings argv_has = {};              // words the engine's command line holds, in order
};

void check_run_rows(const std::vector<RunRow>& rows) {
  for (const auto& row : rows) {
    Sandbox sb;
    sb.stub("kiln-agent", "echo answer");
    Strings args = row.args;
    args.insert(args.begin(), "run");
    const Result r = sb.run(args, row.input);
    std::string shown;
    for (const auto& a : row.args) shown += "[" + a + "]";
    EXPECT_EQ(r.code, row.code) << shown << "\n" << r.err;
    EXPECT_TRUE(r.err.starts_with(row.err_start)) << shown << "\n" << r.err;
    if (!row.prompt) {
      EXPECT_EQ(r.out, "") << shown;
      EXPECT_FALSE(sb.ran("kiln-agent")) << shown;
      continue;
    }
    EXPECT_EQ(r.out, "answer\n") << shown;
    if (!sb.ran("kiln-agent")) {
      ADD_FAILURE() << shown << ": the engine never ran";
      continue;
    }
    EXPECT_EQ(sb.stdin_of("kiln-agent"), *row.prompt) << shown;
    if (!row.argv_has.empty()) {
      const Strings argv = sb.argv_of("kiln-agent");
      EXPECT_NE(std::search(argv.begin(), argv.end(), row.argv_has.begin(), row.argv_has.end()),
                argv.end())
          << shown;
    }
  }
}

TEST(CommandLine, RunSendsThePromptTierAndDeadlineTheUserNamedOrRefuses) {
  check_run_rows({
      // Options the verb does not have, or misspelt: named, with the near one.
      {{"kiln-agent", "--timout", "30", "summarise the diff"}, {}, 2,
       "kestrel-agent: unknown option '--timout' — did you mean --timeout?\n", {}},
      {{"kiln-agent", "--max-iterations", "5", "hi"}, {}, 2,
       "kestrel-agent: unknown option '--max-iterations'\n", {}},
      {{"kiln-agent", "--jsno", "hi"}, {}, 2,
       "kestrel-agent: unknown option '--jsno' — did you mean --json?\n", {}},
      {{"kiln-agent", "-json", "hi"}, {}, 2,
       "kestrel-agent: unknown option '-json' — did you mean --json?\n", {}},
      {{"kiln-agent", "--resume-action", "a", "x"}, {}, 2,
       "kestrel-agent: unknown option '--resume-action'\n", {}},
      // "--opt=value" is "--opt value".
      {{"kiln-agent", "--tools=rw", "hi"}, {}, 0, "⇢ kiln-agent", "hi", {"--tools", "rw"}},
      {{"kiln-agent", "--cwd=/nonexistent", "hi"}, {}, 2,
       "kestrel-agent: --cwd /nonexistent is not a directory\n", {}},
      // Options anywhere, the prompt anywhere.
      {{"--model=m", "hi", "--engine", "kiln-agent"}, {}, 0, "⇢ kiln-agent", "hi", {"--model", "m"}},
      // Words beyond the prompt, and a mistyped engine taken for a prompt.
      {{"kiln-agent", "hello", "big", "world"}, {}, 2,
       "kestrel-agent: `run` takes one prompt, got 3 words — quote a prompt of several words: "
       "\"hello big world\"\n",
       {}},
      {{"claud", "hi"}, {}, 2,
       "kestrel-agent: 'claud' is not an engine or lane — did you mean claude?\n", {}},
      // A value option with no value, or two different values.
      {{"kiln-agent", "x", "--tools"}, {}, 2,
       "kestrel-agent: --tools needs a value — it is the last argument\n", {}},
      {{"kiln-agent", "--tools", "ro", "--tools", "bogus", "x"}, {}, 2,
       "kestrel-agent: --tools given twice, as 'ro' and as 'bogus' — give it once\n", {}},
      // "--" ends the options.
      {{"kiln-agent", "--", "--weird"}, {}, 0, "⇢ kiln-agent", "--weird"},
      {{"kiln-agent", "--", "--help"}, {}, 0, "⇢ kiln-agent", "--help"},
      {{"kiln-agent", "--", "-"}, "piped\n", 0, "⇢ kiln-agent", "piped"},
      // Deadlines: strict, with units, above the cap cut with a warning.
      {{"kiln-agent", "--timeout", "-1", "hi"}, {}, 2, kBadTimeout + "-1'\n", {}},
      {{"kiln-agent", "--timeout", "abc", "hi"}, {}, 2, kBadTimeout + "abc'\n", {}},
      {{"kiln-agent", "--timeout", "1e9", "hi"}, {}, 2, kBadTimeout + "1e9'\n", {}},
      {{"kiln-agent", "--timeout", "2.5", "hi"}, {}, 2, kBadTimeout + "2.5'\n", {}},
      {{"kiln-agent", "--timeout", " 2", "hi"}, {}, 2, kBadTimeout + " 2'\n", {}},
      {{"kiln-agent", "--timeout", "0", "hi"}, {}, 2, kBadTimeout + "0'\n", {}},
      {{"kiln-agent", "--timeout", "5m", "hi"}, {}, 0, "⇢ kiln-agent", "hi"},
      {{"kiln-agent", "--timeout=99999", "hi"}, {}, 0,
       "warning: --timeout 99999 is above the 3600s limit of `run` — the run gets 3600s\n⇢ "
       "kiln-agent",
       "hi"},
      // Piped input with a prompt argument follows it; without one it is the prompt.
      {{"kiln-agent", "review this diff"}, "\ndiff --git a/x b/x\n  context\n+added\n\n", 0,
       "⇢ kiln-agent", "review this diff\n\ndiff --git a/x b/x\n  context\n+added"},
      {{"kiln-agent", "review this diff"}, "", 0, "⇢ kiln-agent", "review this diff"},
      {{"kiln-agent"}, "  why?\n", 0, "⇢ kiln-agent", "why?"},
  });
}

// Shell command lines for what Sandbox::run cannot set up: $0 is the
// binary, $1 the sandbox's root.
Result run_sh(const Sandbox& sb, const std::string& script) {
  return sb.run_program("/bin/sh", {"-c", script, Sandbox::agent_binary(), sb.root()});
}

TEST(CommandLine, StandardInputNeverHangsTheRunNorSilentlyDisappears) {
  Sandbox sb;
  sb.stub("kiln-agent", "echo answer");
  // A pipe held open by a writer that never writes: the run goes ahead on
  // the argument, and says so.
  Result r = run_sh(sb,
                    "mkfifo \"$1/f\" && { sleep 60 > \"$1/f\" & s=$!; \"$0\" run kiln-agent hi < "
                    "\"$1/f\"; rc=$?; kill $s; exit $rc; }");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(r.err.starts_with("warning: nothing arrived on standard input (a pipe) within 2s — "
                                "it was not read; the prompt argument alone goes to the engine"))
      << r.err;
  EXPECT_EQ(sb.stdin_of("kiln-agent"), "hi");

  // An endless source is cut off at the cap, not read into memory.
  r = run_sh(sb, "\"$0\" run kiln-agent < /dev/zero");
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err,
            "kestrel-agent: the prompt on standard input is over 16 MiB — no engine takes a "
            "prompt that long; send the part that matters\n");
  EXPECT_EQ(sb.run_count("kiln-agent"), 1);

  // Standard output open for reading only: the answer is lost, and the run
  // must not end as a success.
  r = run_sh(sb, "\"$0\" run kiln-agent hi 1</dev/null");
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("kestrel-agent: cannot write the answer: Bad file descriptor"),
            std::string::npos)
      << r.err;
}

TEST(CommandLine, ATerminalOnStandardInputIsToldHowToEndThePrompt) {
  if (::access("/usr/bin/env", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/env";
  Sandbox sb;
  sb.stub("kiln-agent", "echo answer");
  const std::string script = Sandbox::source_dir() + "/tests/e2e/pty_run.py";
  const Result r = sb.run_program("/usr/bin/env", {"python3", script, "until Ctrl-D",
                                                   "hi there\\n\\x04", "60",
                                                   Sandbox::agent_binary(), "run", "kiln-agent"});
  if (r.code == 127) GTEST_SKIP() << "python3 is installed by scripts/deps.sh";
  EXPECT_NE(r.out.find("note: reading the prompt from the terminal until Ctrl-D (end of input)"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("status: exit 0"), std::string::npos) << r.out;
  EXPECT_EQ(sb.stdin_of("kiln-agent"), "hi there");
}

TEST(CommandLine, HelpIsPerVerbOnStandardOutput) {
  Sandbox sb;
  const Result full = sb.run({"--help"});
  ASSERT_EQ(full.code, 0);
  EXPECT_EQ(sb.run({"help"}).out, full.out);
  EXPECT_EQ(sb.run({"-h", "run"}).out, full.out);
  EXPECT_NE(full.out.find("work options:"), std::string::npos);

  struct Page {
    Strings args;
    std::string synopsis;   // the verb's usage line
    std::string not_there;  // another verb's options
  };
  const std::vector<Page> pages = {
      {{"run", "--help"}, "  kestrel agent run [LANE]", "work options:"},
      {{"help", "run"}, "  kestrel agent run [LANE]", "work options:"},
      {{"run", "kiln-agent", "x", "-h"}, "  kestrel agent run [LANE]", "work options:"},
      {{"work", "1234", "-h"}, "  kestrel agent work <id>", "run options:"},
      {{"help", "work"}, "  kestrel agent work <id>", "run options:"},
      {{"engines", "--help"}, "  kestrel agent list [--json]", "run options:"},
  };
  for (const auto& p : pages) {
    const Result r = sb.run(p.args);
    EXPECT_EQ(r.code, 0) << p.args[0];
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(r.out.starts_with("kestrel-agent — delegation to a fleet engine\n\nusage:\n" +
                                  p.synopsis))
        << r.out;
    EXPECT_EQ(r.out.find(p.not_there), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\nexample:\n  kestrel agent "), std::string::npos) << r.out;
  }
  const Result bad = sb.run({"help", "nosuch"});
  EXPECT_EQ(bad.code, 2);
  EXPECT_EQ(bad.err,
            "kestrel-agent: unknown verb 'nosuch' — try `kestrel agent run`, `kestrel agent work "
            "<id>` or `kestrel agent list`\n");
  EXPECT_EQ(sb.run({"list", "--describe", "--help"}).out,
            "agent — delegate to a fleet engine (glm | gemini | claude | zai | local | "
            "kiln-agent): a prompt in, or a filed work item worked end to end\n");
}

// Every lane an example names is one the built-in catalogue has.
TEST(CommandLine, ExamplesNameLanesTheCatalogueHas) {
  Sandbox sb;
  const std::string usage = sb.run({"--help"}).out;
  std::size_t at = 0;
  int named = 0;
  while ((at = usage.find("--lane ", at)) != std::string::npos) {
    at += 7;
    const std::string lane = usage.substr(at, usage.find(' ', at) - at);
    if (lane == "L" || lane.empty() || lane[0] == '<') continue;
    ++named;
    const Result r = sb.run({"run", "--lane", lane, "--json", "q"});
    EXPECT_EQ(r.err.find("unknown lane"), std::string::npos) << lane << ": " << r.err;
  }
  EXPECT_GE(named, 2);
}

const std::string kFeed = "feed0001-aaaa";
const std::string kSeed = "5eed0001-bbbb";

struct WorkRow {
  Strings args;
  int code;
  std::string err_start;
  bool feed_claimed;  // else nothing is claimed at all
};

TEST(CommandLine, WorkClaimsTheItemTheUserNamedOrNothing) {
  const std::vector<WorkRow> rows = {
      // A value never passes for the item reference.
      {{"--max-iterations", "5", kFeed.substr(0, 8)}, 0, "⇢ kiln-agent · work feed0001", true},
      {{"--approvals", "park", "feed0001"}, 0, "⇢ kiln-agent · work feed0001", true},
      {{"--timeout=1h", "feed0001", "--json"}, 0, "⇢ kiln-agent · work feed0001", true},
      {{"feed0001", "5eed0001"}, 2,
       "kestrel-agent: `work` takes one item reference, got 'feed0001', '5eed0001' — give one "
       "ref, and each option its value\n",
       false},
      {{"feed0001", "--resume-action", "", "--session", "s", "--decision", "approve"}, 2,
       "kestrel-agent: --resume-action needs an action id, got ''\n", false},
      {{"feed0001", "--resume-action", "a", "--session=", "--decision", "approve"}, 2,
       "kestrel-agent: --session needs a session id, got ''\n", false},
      {{"feed0001", "--aprovals", "park"}, 2,
       "kestrel-agent: unknown option '--aprovals' — did you mean --approvals?\n", false},
      {{"feed0001", "--timeout", "0"}, 2, kBadTimeout + "0'\n", false},
      {{"feed0001", "--lane"}, 2, "kestrel-agent: --lane needs a value — it is the last argument\n",
       false},
      {{"feed0001", "--max-iterations", "5", "--max-iterations", "6"}, 2,
       "kestrel-agent: --max-iterations given twice, as '5' and as '6' — give it once\n", false},
  };
  for (const auto& row : rows) {
    WorkWorld w;
    w.goal(kFeed);
    w.goal(kSeed);
    w.engine(prints(R"({"ok":true,"text":"done"})"));
    const Result r = w.work(row.args);
    std::string shown;
    for (const auto& a : row.args) shown += "[" + a + "]";
    EXPECT_EQ(r.code, row.code) << shown << "\n" << r.err;
    EXPECT_TRUE(r.err.starts_with(row.err_start)) << shown << "\n" << r.err;
    EXPECT_EQ(text_of(w.goal_row(kSeed), "claimed_by_node"), "") << shown;
    EXPECT_EQ(text_of(w.goal_row(kSeed), "status"), "open") << shown;
    EXPECT_EQ(text_of(w.goal_row(kFeed), "claimed_by_node"), row.feed_claimed ? "test-node" : "")
        << shown;
    EXPECT_EQ(w.sb.ran("kiln-agent"), row.feed_claimed) << shown;
  }
}

TEST(CommandLine, AParkedItemSaysHowToResumeItWithTheRealIds) {
  WorkWorld w;
  w.goal(kFeed);
  w.engine(R"(echo '{"parked":{"action_id":"act 1","session_id":"s-9"}}'; exit 3)");
  const Result r = w.work({"feed0001", "--approvals", "park"});
  ASSERT_EQ(r.code, 3) << r.err;
  const Strings err = lines(r.err);
  ASSERT_GE(err.size(), 2u) << r.err;
  EXPECT_EQ(err[err.size() - 2],
            "⇠ parked feed0001 — an action awaits the operator; resume with --resume-action <id> "
            "--session <id> --decision approve|deny");
  EXPECT_EQ(err.back(),
            "note: resume with: kestrel agent work feed0001-aaaa --resume-action 'act 1' "
            "--session s-9 --decision approve|deny");
}

}  // namespace
}  // namespace e2e

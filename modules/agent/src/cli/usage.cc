/*
 * Assembles the agent's help pages from shared text pieces: the whole usage and each verb's page
 * are joins of the same synopsis, argument, option and example constants, so a change to one piece
 * shows on every page that uses it. usage_text builds the full page once and hands out a reference
 * to it, while verb_usage builds a verb's page afresh on each call through verb_page. Neither kind
 * of page ends with a newline, because callers print one after.
 */
#include "cli/usage.h"

namespace cli {
namespace {

// The pieces the whole usage and each verb's share.

constexpr std::string_view kTitle = "kestrel-agent — delegation to a fleet engine\n";

// Each synopsis line ends in a newline and is used twice: in the whole usage's list and as the
// usage section of its own verb's page.
constexpr std::string_view kRunSynopsis =
    "  kestrel agent run [LANE] [options] [PROMPT|-]     run a prompt, print the answer\n";
constexpr std::string_view kWorkSynopsis =
    "  kestrel agent work <id> [options]                 work a filed ledger item end to end\n";
constexpr std::string_view kListSynopsis =
    "  kestrel agent list [--json]                       lanes + availability\n";
constexpr std::string_view kHelpSynopsis =
    "  kestrel agent help [VERB]                         one verb's options and an example\n";

// Shared by the whole usage and the run page. The six engine names are written out by hand and
// mirror the name column of kEngines in engine.cc, so renaming or adding an engine means editing
// this text too.
constexpr std::string_view kLaneArgument =
    "  LANE      a registry lane (`kestrel agent list`), or one of the six built-in\n"
    "            engines: glm (default) | gemini | claude | zai | local | kiln-agent.\n"
    "            The two sets DISAGREE on shared names — `glm` is the Ollama cloud\n"
    "            sub as an engine and the prepaid Token Plan as a lane — so a bare\n"
    "            name keeps its built-in meaning and `--lane` is the registry's.\n";
constexpr std::string_view kPromptArgument =
    "  PROMPT    the task. `-` or absent reads stdin — pipe long briefs. Piped input\n"
    "            after a PROMPT follows it, after a blank line.\n";
// Used only by the whole usage and the work page.
constexpr std::string_view kIdArgument =
    "  id        a work ref from `kestrel work list` (the printed 8 chars is enough)\n";

// Printed on every page after the options, in the whole usage as well as on each verb page.
constexpr std::string_view kReading =
    "options take their value as `--opt value` or `--opt=value`, before or after\n"
    "the other arguments; `--` ends the options (a PROMPT may then start with -).\n";

// The --timeout figures and the glm and local model notes are text only. The values actually
// enforced come from run_timeout and from engine.cc's cloud_model and kEngines default models.
constexpr std::string_view kRunOptions =
    "run options:\n"
    "      --engine E    same as the positional LANE, built-in names first\n"
    "      --lane L      a registry lane, never the built-in of the same name\n"
    "      --model M     model override (glm: bare names get `:cloud`; local default gemma4:12b)\n"
    "      --cwd DIR     working directory for the run (the repo the agent may see)\n"
    "      --tools MODE  none (default) | ro | rw | yolo — how many hands it gets\n"
    "                    ro = Read/Grep/Glob (claude lanes) / --sandbox (gemini) /\n"
    "                         guard-auto-safe commands only (kiln-agent)\n"
    "                    yolo = skip all permission prompts — caller owns the blast radius\n"
    "      --timeout S   deadline: 90, 90s, 5m or 1h (default 600s, max 3600s)\n"
    "      --json        {ok, engine, model, program, output, stderr, code, duration_ms, "
    "timed_out}\n";

constexpr std::string_view kWorkOptions =
    "work options:   (the in-house loop; claims the item, closes it or hands it back)\n"
    "      --tools MODE  none | ro (default) | rw — yolo is refused on this door\n"
    "      --lane L      a registry lane to work the item on. Must be a kiln-agent\n"
    "                    lane — the work flags (--json/--db/--scope/--approvals) are\n"
    "                    the in-house loop's and no other harness accepts them.\n"
    "                    Without this the item runs on the compiled-in engine, which\n"
    "                    scrubs AI_PROVIDER and lands on the ollama daemon.\n"
    "      --model M     model override for the run\n"
    "      --role R      a role from `kestrel role`, prepended to the item's brief\n"
    "      --cwd DIR     override the project directory decoded from the item's key\n"
    "      --db PATH     engine session store ('none' = in-memory, nothing resumable)\n"
    "      --timeout S   deadline: 90, 90s, 5m or 1h (default 1800s, max 7200s)\n"
    "      --max-iterations N  tool-chain rounds granted to the run (default: engine's 24)\n"
    "      --approvals M park | reject (default) — park stages an approval-tier\n"
    "                    action instead of refusing it, keeps the claim, and exits 3\n"
    "                    with the parked coordinates for the operator to decide\n"
    "      --resume-action <id> --session <id> --decision approve|deny\n"
    "                    carry that verdict back into the parked run; all three\n"
    "                    are required together\n"
    "      --json        {ok, id, ref, closed, released, cwd, text, model, session_id,\n"
    "                     actions, evidence, failure, duration_ms}, or\n"
    "                     {ok:false, parked, id, ref, duration_ms} on a park\n";

// Appears only on the list (or engines) page; the whole usage carries the list synopsis but not
// this block.
constexpr std::string_view kListOptions =
    "list options:\n"
    "      --json        {lanes:[{lane, model, route, harness, program, installed,\n"
    "                     spawnable, character}], engines:[{engine, available,\n"
    "                     program, default_model, character}]}\n"
    "                    other options and words are ignored\n";

// The single example on a verb page. Each of these three ends in a newline that verb_page strips,
// and kRunExample and kWorkExample also repeat lines of kExamples.
constexpr std::string_view kRunExample =
    "  kestrel agent run kiln-agent --cwd ~/work/x --tools ro \"what changed?\"  # in-house loop\n";
constexpr std::string_view kWorkExample =
    "  kestrel agent work 859FDFBC --tools rw                                  # work a filed goal\n";
constexpr std::string_view kListExample =
    "  kestrel agent list --json                                               # for scripts\n";

// The last piece of usage_text, so it alone has no trailing newline, and the whole text ends
// without one. Its final line is two adjacent literals joined at compile time.
constexpr std::string_view kExamples =
    "examples:\n"
    "  kestrel agent run \"why might a CAS claim miss on a fresh row?\"          # glm, Q&A\n"
    "  kestrel agent run glm --cwd ~/work/x --tools ro \"map the auth flow\"     # fast recon\n"
    "  kestrel agent run gemini --tools ro \"review HEAD~1..HEAD for races\"     # second opinion\n"
    "  git diff | kestrel agent run local --model gemma4:12b -                 # free + offline\n"
    "  kestrel agent run kiln-agent --cwd ~/work/x --tools ro \"what changed?\"  # in-house loop\n"
    "  kestrel agent run --lane glm-53 \"...\"                                   # GLM-5.3, Ollama cloud\n"
    "  kestrel agent work 859FDFBC --tools rw                                  # work a filed goal\n"
    "  kestrel agent work 859FDFBC --lane glm-53 --tools ro                    # …on GLM-5.3\n"
    "  kestrel route <id> --node $(hostname) --runner kiln-agent               # mark one for this "
    "lane";

// Concatenates the pieces in order, and an empty piece adds nothing: join({"a", "", "b"}) is "ab".
std::string join(std::initializer_list<std::string_view> parts) {
  std::string text;
  for (auto p : parts) text += p;
  return text;
}

// A verb's own page ends without a newline, like the whole one.
std::string verb_page(std::string_view synopsis, std::string_view arguments,
                      std::string_view options, std::string_view example) {
  // The page runs title, usage with the synopsis, an arguments section only when one is given,
  // then options, the reading note and the example. For list the arguments are empty, so its page
  // has no arguments heading.
  std::string page = join({kTitle, "\nusage:\n", synopsis, "\n"});
  if (!arguments.empty()) page += join({"arguments:\n", arguments, "\n"});
  page += join({options, "\n", kReading, "\nexample:\n", example});
  // Drops the example's final newline to match usage_text. This relies on every example ending in
  // '\n'; otherwise it would cut a visible character.
  page.pop_back();
  return page;
}

}  // namespace

// Built on the first call as a function-local static, whose initialisation C++ makes thread-safe,
// and returned by reference, so the reference stays valid for the program's life.
const std::string& usage_text() {
  static const std::string text =
      join({kTitle, "\nusage:\n", kRunSynopsis, kWorkSynopsis, kListSynopsis, kHelpSynopsis,
            "\narguments:\n", kLaneArgument, kPromptArgument, kIdArgument, "\n", kReading, "\n",
            kRunOptions, "\n", kWorkOptions, "\n", kExamples});
  return text;
}

// Matches are exact and case-sensitive, so "Run" or any unlisted word yields nullopt.
std::optional<std::string> verb_usage(std::string_view verb) {
  if (verb == "run") {
    // The run page gets the LANE and PROMPT descriptions joined into one arguments section.
    return verb_page(kRunSynopsis, join({kLaneArgument, kPromptArgument}), kRunOptions,
                     kRunExample);
  }
  if (verb == "work") return verb_page(kWorkSynopsis, kIdArgument, kWorkOptions, kWorkExample);
  // Both words yield the identical list page, synopsis included, so the engines page shows
  // `kestrel agent list`.
  if (verb == "list" || verb == "engines") {
    return verb_page(kListSynopsis, "", kListOptions, kListExample);
  }
  return std::nullopt;
}

// One line with no trailing newline, built from adjacent literals. Its engine list is kept in step
// with kEngines by hand.
const char* const kDescription =
    "agent — delegate to a fleet engine (glm | gemini | claude | zai | local | kiln-agent): "
    "a prompt in, or a filed work item worked end to end";

}  // namespace cli

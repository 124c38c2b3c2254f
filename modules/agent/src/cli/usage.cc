#include "cli/usage.h"

namespace cli {

// The 62 lines of the usage text, without the final newline.
const char* const kUsage = R"USAGE(kestrel-agent — delegation to a fleet engine

usage:
  kestrel agent run [LANE] [options] [PROMPT|-]     run a prompt, print the answer
  kestrel agent work <id> [options]                 work a filed ledger item end to end
  kestrel agent list [--json]                       lanes + availability

arguments:
  LANE      a registry lane (`kestrel agent list`), or one of the six built-in
            engines: glm (default) | gemini | claude | zai | local | kiln-agent.
            The two sets DISAGREE on shared names — `glm` is the Ollama cloud
            sub as an engine and the prepaid Token Plan as a lane — so a bare
            name keeps its built-in meaning and `--lane` is the registry's.
  PROMPT    the task. `-` or absent reads stdin — pipe long briefs.
  id        a work ref from `kestrel work list` (the printed 8 chars is enough)

run options:
      --engine E    same as the positional LANE, built-in names first
      --lane L      a registry lane, never the built-in of the same name
      --model M     model override (glm: bare names get `:cloud`; local default gemma4:12b)
      --cwd DIR     working directory for the run (the repo the agent may see)
      --tools MODE  none (default) | ro | rw | yolo — how many hands it gets
                    ro = Read/Grep/Glob (claude lanes) / --sandbox (gemini) /
                         guard-auto-safe commands only (kiln-agent)
                    yolo = skip all permission prompts — caller owns the blast radius
      --timeout S   deadline in seconds (default 600, max 3600)
      --json        {ok, engine, model, program, output, stderr, code, duration_ms, timed_out}

work options:   (the in-house loop; claims the item, closes it or hands it back)
      --tools MODE  none | ro (default) | rw — yolo is refused on this door
      --lane L      a registry lane to work the item on. Must be a kiln-agent
                    lane — the work flags (--json/--db/--scope/--approvals) are
                    the in-house loop's and no other harness accepts them.
                    Without this the item runs on the compiled-in engine, which
                    scrubs AI_PROVIDER and lands on the ollama daemon.
      --model M     model override for the run
      --role R      a role from `kestrel role`, prepended to the item's brief
      --cwd DIR     override the project directory decoded from the item's key
      --db PATH     engine session store ('none' = in-memory, nothing resumable)
      --timeout S   deadline in seconds (default 1800, max 7200)
      --max-iterations N  tool-chain rounds granted to the run (default: engine's 24)
      --approvals M park | reject (default) — park stages an approval-tier
                    action instead of refusing it, keeps the claim, and exits 3
                    with the parked coordinates for the operator to decide
      --resume-action <id> --session <id> --decision approve|deny
                    carry that verdict back into the parked run; all three
                    are required together
      --json        {ok, id, ref, closed, released, cwd, text, model, session_id,
                     actions, evidence, failure, duration_ms}, or
                     {ok:false, parked, id, ref, duration_ms} on a park

examples:
  kestrel agent run "why might a CAS claim miss on a fresh row?"          # glm, Q&A
  kestrel agent run glm --cwd ~/work/x --tools ro "map the auth flow"     # fast recon
  kestrel agent run gemini --tools ro "review HEAD~1..HEAD for races"     # second opinion
  git diff | kestrel agent run local --model gemma4:12b -                 # free + offline
  kestrel agent run kiln-agent --cwd ~/work/x --tools ro "what changed?"  # in-house loop
  kestrel agent run --lane qwen-max "..."                                 # qwen3.8-max
  kestrel agent run --lane glm-53 "..."                                   # ZHIPU/GLM-5.3
  kestrel agent work 859FDFBC --tools rw                                  # work a filed goal
  kestrel agent work 859FDFBC --lane glm-53-ws --tools ro                 # …on GLM-5.3
  kestrel route <id> --node $(hostname) --runner kiln-agent               # mark one for this lane)USAGE";

const char* const kDescription =
    "agent — delegate to a fleet engine (glm | gemini | claude | zai | local | kiln-agent): "
    "a prompt in, or a filed work item worked end to end";

}  // namespace cli

# fish completion for kestrel-agent: verbs, each verb's options and the
# values they take. Engine and lane names are asked of the program being
# completed (`list --json`) each time, so a lane added to the registry file
# completes at once; if that call fails, nothing is offered and nothing is
# printed.

# Names from `list --json` of the kinds given ("lane", "engine"). They are
# text from the shared registry file, written by whoever edits it: printed
# one a line for `complete -a`, which offers them as they are and escapes
# them on insertion; fish drops the repeats (glm is an engine and a lane).
# One regular-expression pass over the JSON per kind keeps a registry of
# thousands of lanes cheap. A name the JSON writer escaped other than \"
# \\ \/ holds a control character, which no command line carries safely: it
# is left out, as is a raw DEL or C1 control.
function __kestrel_agent_names
    set -l program (commandline -opc)[1]
    set -l out (command $program list --json 2>/dev/null); or return 0
    for kind in $argv
        string match -rag '"'$kind'":"((?:[^"\\\\]|\\\\.)*)"' -- $out |
            string match -r '^(?:[^\\\\]|\\\\["/\\\\])*$' |
            string replace -ra '\\\\(["/\\\\])' '$1' |
            string match -rv '^$|[\x00-\x1f\x7f-\x9f]'
    end
end

# The --tools values of the verb $argv[1], each with its own description
# (after a tab): `run` defaults to none and has yolo, `work` defaults to ro.
function __kestrel_agent_tiers
    if test "$argv[1]" = run
        printf '%s\t%s\n' none 'text in, text out (default)' ro 'read-only tools' \
            rw 'read and write tools' yolo 'skip every permission prompt'
    else
        printf '%s\t%s\n' none 'text in, text out' ro 'read-only tools (default)' \
            rw 'read and write tools'
    end
end

# True when the verb (the first argument) is one of $argv.
function __kestrel_agent_verb
    set -l words (commandline -opc)
    test (count $words) -ge 2; and contains -- $words[2] $argv
end

# True when the next word of `run` is its first positional, which may name
# an engine or a lane: no positional yet, and not an option's value.
function __kestrel_agent_run_wants_name
    set -l words (commandline -opc)
    test (count $words) -ge 2; and test $words[2] = run; or return 1
    set -l takes_value --engine --lane --model --cwd --tools --timeout
    set -l skip 0
    for word in $words[3..-1]
        if test $skip = 1
            set skip 0
        else if contains -- $word $takes_value
            set skip 1
        else if not string match -qr -- '^--.' $word
            return 1
        end
    end
    test $skip = 0
end

set -l verbs run work list engines help
complete -c kestrel-agent -f

complete -c kestrel-agent -n "not __fish_seen_subcommand_from $verbs" -a run -d 'run a prompt, print the answer'
complete -c kestrel-agent -n "not __fish_seen_subcommand_from $verbs" -a work -d 'work a filed ledger item end to end'
complete -c kestrel-agent -n "not __fish_seen_subcommand_from $verbs" -a list -d 'lanes and their availability'
complete -c kestrel-agent -n "not __fish_seen_subcommand_from $verbs" -a engines -d 'the same as list'
complete -c kestrel-agent -n "not __fish_seen_subcommand_from $verbs" -a help -d "one verb's options and an example"
complete -c kestrel-agent -n '__kestrel_agent_verb help; and test (count (commandline -opc)) -eq 2' -a 'run work list'
complete -c kestrel-agent -n "not __fish_seen_subcommand_from $verbs" -l describe -d 'print a one-line description'
complete -c kestrel-agent -n "not __fish_seen_subcommand_from $verbs" -l version -d 'print the version'
complete -c kestrel-agent -s h -l help -d 'print the usage text'

# run
complete -c kestrel-agent -n '__kestrel_agent_run_wants_name' -a '(__kestrel_agent_names engine lane)'
complete -c kestrel-agent -n '__kestrel_agent_verb run' -l engine -x -a '(__kestrel_agent_names engine lane)' -d 'engine or lane to run'
complete -c kestrel-agent -n '__kestrel_agent_verb run' -l lane -x -a '(__kestrel_agent_names lane)' -d 'registry lane'
complete -c kestrel-agent -n '__kestrel_agent_verb run' -l model -x -d 'model override'
complete -c kestrel-agent -n '__kestrel_agent_verb run' -l cwd -x -a '(__fish_complete_directories)' -d 'working directory of the child'
complete -c kestrel-agent -n '__kestrel_agent_verb run' -l tools -x -a '(__kestrel_agent_tiers run)' -d 'how many hands the agent gets'
complete -c kestrel-agent -n '__kestrel_agent_verb run' -l timeout -x -d 'deadline: 90, 5m, 1h (default 600s)'
complete -c kestrel-agent -n '__kestrel_agent_verb run' -l json -d 'print one JSON object'

# work
complete -c kestrel-agent -n '__kestrel_agent_verb work' -l tools -x -a '(__kestrel_agent_tiers work)' -d 'how many hands the agent gets'
complete -c kestrel-agent -n '__kestrel_agent_verb work' -l lane -x -a '(__kestrel_agent_names lane)' -d 'a kiln-agent lane'
complete -c kestrel-agent -n '__kestrel_agent_verb work' -l model -x -d 'model override'
complete -c kestrel-agent -n '__kestrel_agent_verb work' -l role -x -d 'role put in front of the brief'
complete -c kestrel-agent -n '__kestrel_agent_verb work' -l cwd -x -a '(__fish_complete_directories)' -d 'override the project directory'
complete -c kestrel-agent -n '__kestrel_agent_verb work' -l db -r -F -d 'engine session store (none = in memory)'
complete -c kestrel-agent -n '__kestrel_agent_verb work' -l timeout -x -d 'deadline: 90, 5m, 1h (default 1800s)'
complete -c kestrel-agent -n '__kestrel_agent_verb work' -l max-iterations -x -d 'tool-chain rounds granted'
complete -c kestrel-agent -n '__kestrel_agent_verb work' -l approvals -x -a 'reject park' -d 'actions that need approval'
complete -c kestrel-agent -n '__kestrel_agent_verb work' -l resume-action -x -d 'action id of a parked run'
complete -c kestrel-agent -n '__kestrel_agent_verb work' -l session -x -d 'session id of a parked run'
complete -c kestrel-agent -n '__kestrel_agent_verb work' -l decision -x -a 'approve deny' -d "the operator's verdict"
complete -c kestrel-agent -n '__kestrel_agent_verb work' -l json -d 'print one JSON object'

# list, engines
complete -c kestrel-agent -n '__kestrel_agent_verb list engines' -l json -d 'print one JSON object'

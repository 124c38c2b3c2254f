# fish completion for kestrel-agent: verbs, each verb's options and the
# values they take. Engine and lane names are asked of the program being
# completed (`list --json`) each time, so a lane added to the registry file
# completes at once; if that call fails, nothing is offered and nothing is
# printed.

# Names from `list --json` of the kinds given ("lane", "engine"), each once.
function __kestrel_agent_names
    set -l program (commandline -opc)[1]
    set -l out (command $program list --json 2>/dev/null); or return 0
    set -l seen
    for kind in $argv
        for name in (string match -rag '"'$kind'":"([^"\\\\]*)"' -- $out)
            if test -n "$name"; and not contains -- $name $seen
                set -a seen $name
                echo $name
            end
        end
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

set -l verbs run work list engines
complete -c kestrel-agent -f

complete -c kestrel-agent -n "not __fish_seen_subcommand_from $verbs" -a run -d 'run a prompt, print the answer'
complete -c kestrel-agent -n "not __fish_seen_subcommand_from $verbs" -a work -d 'work a filed ledger item end to end'
complete -c kestrel-agent -n "not __fish_seen_subcommand_from $verbs" -a list -d 'lanes and their availability'
complete -c kestrel-agent -n "not __fish_seen_subcommand_from $verbs" -a engines -d 'the same as list'
complete -c kestrel-agent -n "not __fish_seen_subcommand_from $verbs" -l describe -d 'print a one-line description'
complete -c kestrel-agent -n "not __fish_seen_subcommand_from $verbs" -l version -d 'print the version'
complete -c kestrel-agent -s h -l help -d 'print the usage text'

# run
complete -c kestrel-agent -n '__kestrel_agent_run_wants_name' -a '(__kestrel_agent_names engine lane)'
complete -c kestrel-agent -n '__kestrel_agent_verb run' -l engine -x -a '(__kestrel_agent_names engine lane)' -d 'engine or lane to run'
complete -c kestrel-agent -n '__kestrel_agent_verb run' -l lane -x -a '(__kestrel_agent_names lane)' -d 'registry lane'
complete -c kestrel-agent -n '__kestrel_agent_verb run' -l model -x -d 'model override'
complete -c kestrel-agent -n '__kestrel_agent_verb run' -l cwd -x -a '(__fish_complete_directories)' -d 'working directory of the child'
complete -c kestrel-agent -n '__kestrel_agent_verb run' -l tools -x -a 'none ro rw yolo' -d 'how many hands the agent gets'
complete -c kestrel-agent -n '__kestrel_agent_verb run' -l timeout -x -d 'deadline in seconds (default 600)'
complete -c kestrel-agent -n '__kestrel_agent_verb run' -l json -d 'print one JSON object'

# work
complete -c kestrel-agent -n '__kestrel_agent_verb work' -l tools -x -a 'none ro rw' -d 'how many hands the agent gets'
complete -c kestrel-agent -n '__kestrel_agent_verb work' -l lane -x -a '(__kestrel_agent_names lane)' -d 'a kiln-agent lane'
complete -c kestrel-agent -n '__kestrel_agent_verb work' -l model -x -d 'model override'
complete -c kestrel-agent -n '__kestrel_agent_verb work' -l role -x -d 'role put in front of the brief'
complete -c kestrel-agent -n '__kestrel_agent_verb work' -l cwd -x -a '(__fish_complete_directories)' -d 'override the project directory'
complete -c kestrel-agent -n '__kestrel_agent_verb work' -l db -r -F -d 'engine session store (none = in memory)'
complete -c kestrel-agent -n '__kestrel_agent_verb work' -l timeout -x -d 'deadline in seconds (default 1800)'
complete -c kestrel-agent -n '__kestrel_agent_verb work' -l max-iterations -x -d 'tool-chain rounds granted'
complete -c kestrel-agent -n '__kestrel_agent_verb work' -l approvals -x -a 'reject park' -d 'actions that need approval'
complete -c kestrel-agent -n '__kestrel_agent_verb work' -l resume-action -x -d 'action id of a parked run'
complete -c kestrel-agent -n '__kestrel_agent_verb work' -l session -x -d 'session id of a parked run'
complete -c kestrel-agent -n '__kestrel_agent_verb work' -l decision -x -a 'approve deny' -d "the operator's verdict"
complete -c kestrel-agent -n '__kestrel_agent_verb work' -l json -d 'print one JSON object'

# list, engines
complete -c kestrel-agent -n '__kestrel_agent_verb list engines' -l json -d 'print one JSON object'
